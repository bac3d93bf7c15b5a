#include "rtc/data_channel.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "rtc/gst_handles.hpp"
#include "rtc/message_size.hpp"
#include "rtc/signal_link.hpp"

namespace skiffly::rtc {
namespace {

ChannelState from_gst(int state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return ChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return ChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return ChannelState::closed;
    default:
      // A fresh channel may still report 0.
      return ChannelState::connecting;
  }
}

ChannelState read_state(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState state{};
  g_object_get(channel, "ready-state", &state, nullptr);
  return from_gst(static_cast<int>(state));
}

std::string take_text(gchar* text) {
  const GCharPtr owned(text);
  return owned ? owned.get() : "";
}

}  // namespace

const char* state_text(ChannelState state) {
  switch (state) {
    case ChannelState::connecting:
      return "connecting";
    case ChannelState::open:
      return "open";
    case ChannelState::closing:
      return "closing";
    case ChannelState::closed:
      return "closed";
  }
  return "closed";
}

// The tie of the message handlers, which join pieces before they post.
struct PieceLink {
  Link<DataChannel> link;
  SharedTransport transport;
};

// GStreamer-thread handlers: each copies what it needs and posts to the owner's thread.
struct DataChannel::Signals {
  static void open(GstWebRTCDataChannel*, gpointer link) {
    post_to<DataChannel>(link, [](DataChannel& self) { self.handle_open(); });
  }
  static void close(GstWebRTCDataChannel*, gpointer link) {
    post_to<DataChannel>(link, [](DataChannel& self) { self.handle_close(); });
  }
  static void error(GstWebRTCDataChannel*, GError* error, gpointer link) {
    std::string text = error && error->message ? error->message : "Data channel error";
    post_to<DataChannel>(link, [text](DataChannel& self) {
      if (self.state_ == ChannelState::closed) return;
      if (self.on_error) self.on_error(text);
    });
  }
  // A piece of a message, as the SCTP decoder handed it over: posted as the messages it
  // completes.
  static void piece(GstWebRTCDataChannel* channel, bool text, const std::uint8_t* data,
                    std::size_t size, gpointer data_link) {
    auto* link = static_cast<PieceLink*>(data_link);
    gint id = -1;
    g_object_get(channel, "id", &id, nullptr);
    const std::span<const std::uint8_t> bytes(data, size);
    std::vector<MessageAssembler::Whole> messages;
    if (id < 0) {
      messages.push_back({text, Bytes(bytes.begin(), bytes.end())});
    } else {
      messages = link->transport->incoming.take(static_cast<std::uint16_t>(id), text, bytes);
    }
    for (auto& message : messages) {
      post_to<DataChannel>(&link->link, [message = std::move(message)](DataChannel& self) mutable {
        if (self.state_ == ChannelState::closed) return;
        if (message.text) {
          if (self.on_text) self.on_text(std::string(message.bytes.begin(), message.bytes.end()));
        } else if (self.on_binary) {
          self.on_binary(std::move(message.bytes));
        }
      });
    }
  }
  static void data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer link) {
    gsize size = 0;
    const auto* begin =
        bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    piece(channel, false, begin, size, link);
  }
  static void text(GstWebRTCDataChannel* channel, gchar* text, gpointer link) {
    const std::string_view view = text ? text : "";
    piece(channel, true, reinterpret_cast<const std::uint8_t*>(view.data()), view.size(), link);
  }
  static void low(GstWebRTCDataChannel*, gpointer link) {
    post_to<DataChannel>(link, [](DataChannel& self) { self.check_low(); });
  }
};

std::shared_ptr<DataChannel> DataChannel::wrap(GstWebRTCDataChannel* channel, Post post,
                                               SharedTransport transport) {
  std::shared_ptr<DataChannel> wrapped(
      new DataChannel(channel, std::move(post), std::move(transport)));
  wrapped->connect_signals();
  return wrapped;
}

DataChannel::DataChannel(GstWebRTCDataChannel* channel, Post post, SharedTransport transport)
    : channel_(retain(channel)), post_(std::move(post)), transport_(std::move(transport)) {}

DataChannel::~DataChannel() {
  for (unsigned long handler : handlers_) g_signal_handler_disconnect(channel_.get(), handler);
}

void DataChannel::connect_signals() {
  const std::weak_ptr<DataChannel> self = weak_from_this();
  auto link = [&](const char* name, GCallback callback) {
    handlers_.push_back(connect_linked(channel_.get(), name, callback, post_, self));
  };
  link("on-open", G_CALLBACK(&Signals::open));
  link("on-close", G_CALLBACK(&Signals::close));
  link("on-error", G_CALLBACK(&Signals::error));
  for (const auto& [name, callback] :
       {std::pair{"on-message-data", G_CALLBACK(&Signals::data)},
        std::pair{"on-message-string", G_CALLBACK(&Signals::text)}}) {
    handlers_.push_back(g_signal_connect_data(
        channel_.get(), name, callback, new PieceLink{{post_, self}, transport_},
        +[](gpointer data, GClosure*) { delete static_cast<PieceLink*>(data); }, GConnectFlags(0)));
  }
  link("on-buffered-amount-low", G_CALLBACK(&Signals::low));
  // Read after connecting: a change from here on also reaches a handler.
  const ChannelState now = read_state(channel_.get());
  if (now != ChannelState::open) state_ = now;
}

void DataChannel::catch_up_open() {
  if (state_ == ChannelState::connecting && read_state(channel_.get()) == ChannelState::open) {
    handle_open();
  }
}

bool DataChannel::closing_on_wire() const {
  return read_state(channel_.get()) == ChannelState::closing;
}

void DataChannel::handle_open() {
  if (state_ != ChannelState::connecting) return;
  state_ = ChannelState::open;
  if (on_open) on_open();
}

void DataChannel::handle_close() {
  if (state_ == ChannelState::closed) return;
  state_ = ChannelState::closed;
  if (on_close) on_close();
  tell_close_watchers();
}

std::uint64_t DataChannel::watch_close(std::function<void()> watcher) {
  const std::uint64_t id = next_watcher_++;
  close_watchers_.emplace(id, std::move(watcher));
  return id;
}

void DataChannel::unwatch_close(std::uint64_t id) {
  close_watchers_.erase(id);
}

void DataChannel::tell_close_watchers() {
  auto watchers = std::move(close_watchers_);
  close_watchers_.clear();
  for (auto& [id, watcher] : watchers) watcher();
}

void DataChannel::end(bool notify) {
  for (unsigned long handler : handlers_) g_signal_handler_disconnect(channel_.get(), handler);
  handlers_.clear();
  if (notify) {
    handle_close();
  } else {
    state_ = ChannelState::closed;
    tell_close_watchers();
  }
  // Nothing reaches a hook any more; drop what they hold.
  on_open = nullptr;
  on_binary = nullptr;
  on_text = nullptr;
  low_watches_.clear();
  on_error = nullptr;
  on_close = nullptr;
}

std::string DataChannel::label() const {
  gchar* label = nullptr;
  g_object_get(channel_.get(), "label", &label, nullptr);
  return take_text(label);
}

std::string DataChannel::protocol() const {
  gchar* protocol = nullptr;
  g_object_get(channel_.get(), "protocol", &protocol, nullptr);
  return take_text(protocol);
}

bool DataChannel::ordered() const {
  gboolean ordered = TRUE;
  g_object_get(channel_.get(), "ordered", &ordered, nullptr);
  return ordered;
}

std::optional<int> DataChannel::id() const {
  gint id = -1;
  g_object_get(channel_.get(), "id", &id, nullptr);
  if (id < 0) return std::nullopt;
  return id;
}

std::uint64_t DataChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

std::uint64_t DataChannel::watch_buffered_low(std::uint64_t bytes, std::function<void()> watcher) {
  const std::uint64_t id = next_watcher_++;
  low_watches_.emplace(id, LowWatch{bytes, std::move(watcher)});
  post_check_low();
  return id;
}

void DataChannel::unwatch_buffered_low(std::uint64_t id) {
  low_watches_.erase(id);
}

void DataChannel::post_check_low() {
  post_([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->check_low();
  });
}

void DataChannel::check_low() {
  if (state_ == ChannelState::closed) return;
  for (;;) {
    std::uint64_t highest = 0;
    for (const auto& [id, watch] : low_watches_) highest = std::max(highest, watch.bytes);
    // webrtcbin signals when the amount drops from at least its threshold to below it; one
    // above the level is the drop to the level or below. Set before the amount is read, so a
    // drop after the read is signalled; with no watch left nothing is, as the amount never
    // drops below 0.
    const std::uint64_t threshold = low_watches_.empty() ? 0 : highest + 1;
    g_object_set(channel_.get(), "buffered-amount-low-threshold", static_cast<guint64>(threshold),
                 nullptr);
    const std::uint64_t amount = buffered_amount();
    std::vector<LowWatch> due;
    for (auto watch = low_watches_.begin(); watch != low_watches_.end();) {
      if (watch->second.bytes < amount) {
        ++watch;
        continue;
      }
      due.push_back(std::move(watch->second));
      watch = low_watches_.erase(watch);
    }
    if (due.empty()) return;
    // Highest level first, the order a draining queue reaches them. A watcher may watch again;
    // the threshold is then set anew for what is left.
    std::ranges::stable_sort(due, std::ranges::greater{}, &LowWatch::bytes);
    for (LowWatch& watch : due) watch.watcher();
    if (state_ == ChannelState::closed) return;
  }
}

std::optional<Error> DataChannel::refuse(std::size_t size) const {
  if (state_ != ChannelState::open) {
    return Error{std::string("data channel is ") + state_text(state_) + ", not open"};
  }
  const std::uint64_t limit = max_message_size();
  if (size > limit) {
    return Error{"message of " + std::to_string(size) + " bytes exceeds the " +
                 std::to_string(limit) + "-byte limit"};
  }
  return std::nullopt;
}

Status DataChannel::send(Bytes data) {
  if (auto refused = refuse(data.size())) return *refused;
  transport_->last_sent.store(g_get_monotonic_time(), std::memory_order_relaxed);
  auto* owned = new Bytes(std::move(data));
  const GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer p) { delete static_cast<Bytes*>(p); }, owned));
  GErrorPtr error;
  if (!gst_webrtc_data_channel_send_data_full(channel_.get(), bytes.get(), out_ptr(error))) {
    return Error{error_text(error, "data channel refused the message")};
  }
  return Ok{};
}

Status DataChannel::send(const std::string& text) {
  if (auto refused = refuse(text.size())) return *refused;
  transport_->last_sent.store(g_get_monotonic_time(), std::memory_order_relaxed);
  GErrorPtr error;
  if (!gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), out_ptr(error))) {
    return Error{error_text(error, "data channel refused the message")};
  }
  return Ok{};
}

void DataChannel::close() {
  if (state_ == ChannelState::closed || state_ == ChannelState::closing) return;
  state_ = ChannelState::closing;
  gst_webrtc_data_channel_close(channel_.get());
}

}  // namespace skiffly::rtc
