/*
 * Connects one GStreamer data channel to the DataChannel that owns it. wrap() builds the pair and
 * hooks up the signals; from then on events flow up as closures posted to the owner, while sends,
 * property reads and closing go straight down to the GStreamer object. Incoming messages first
 * pass through the assembler in the shared transport, so the owner is handed joined messages, not
 * pieces. The handlers are static and work only from the link given to them at connection, which
 * lets them run on GStreamer's threads without touching the wrapper itself.
 */
#include "rtc/detail/webrtcbin_channel.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "rtc/detail/signal_link.hpp"

namespace skiffly::rtc::detail {
namespace {

// GStreamer's own connecting value has no case here and reaches the default as well.
State from_gst(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return State::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return State::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return State::closed;
    default:
      // A fresh channel may still report 0.
      return State::connecting;
  }
}

// Takes ownership of `text`: g_object_get hands out a copy of a string property that the caller
// must free. Null becomes an empty string.
std::string take_text(gchar* text) {
  const GCharPtr owned(text);
  return owned ? owned.get() : "";
}

// The tie of the message handlers, which join pieces before they post.
struct PieceLink {
  // post_to works on a plain Link, so on_piece passes it the address of this member, not of the
  // whole PieceLink.
  Link<DataChannel> link;
  SharedTransport transport;
};

}  // namespace

std::shared_ptr<DataChannel> WebrtcbinChannel::wrap(GstWebRTCDataChannel* channel, Post post,
                                                    SharedTransport transport) {
  auto wire = std::make_unique<WebrtcbinChannel>(channel, std::move(transport));
  // Taken before the move below. Moving a unique_ptr leaves the object where it is, so the
  // reference still holds afterwards.
  WebrtcbinChannel& raw = *wire;
  std::shared_ptr<DataChannel> wrapped(new DataChannel(std::move(wire), std::move(post)));
  // `post` was moved from on the line above, so the handlers copy the one the DataChannel now
  // holds.
  raw.connect(wrapped, wrapped->post_);
  // Read after connecting: a change from here on also reaches a handler, and an open that came
  // before is caught up once the owner has its hooks in place.
  const State now = raw.ready_state();
  if (now != State::open) wrapped->state_ = now;
  return wrapped;
}

WebrtcbinChannel::WebrtcbinChannel(GstWebRTCDataChannel* channel, SharedTransport transport)
    : channel_(retain(channel)), transport_(std::move(transport)) {}

// Others may hold references to the GStreamer channel, so it can live on and keep signalling after
// this object; the handlers have to go first.
WebrtcbinChannel::~WebrtcbinChannel() {
  disconnect();
}

// The links hold the owner weakly. A strong reference would close a circle, from DataChannel to
// this object to the channel's handlers and back, and none of them would be freed.
void WebrtcbinChannel::connect(const std::shared_ptr<DataChannel>& owner, const Post& post) {
  const std::weak_ptr<DataChannel> self = owner;
  auto link = [&](const char* name, GCallback callback) {
    handlers_.push_back(connect_linked(channel_.get(), name, callback, post, self));
  };
  link("on-open", G_CALLBACK(&WebrtcbinChannel::on_open));
  link("on-close", G_CALLBACK(&WebrtcbinChannel::on_close));
  link("on-error", G_CALLBACK(&WebrtcbinChannel::on_error));
  for (const auto& [name, callback] :
       {std::pair{"on-message-data", G_CALLBACK(&WebrtcbinChannel::on_data)},
        std::pair{"on-message-string", G_CALLBACK(&WebrtcbinChannel::on_text)}}) {
    // Each of the two handlers gets a PieceLink of its own, which GObject deletes through the
    // destroy callback once the handler is disconnected and no longer running.
    handlers_.push_back(g_signal_connect_data(
        channel_.get(), name, callback, new PieceLink{{post, self}, transport_},
        +[](gpointer data, GClosure*) { delete static_cast<PieceLink*>(data); }, GConnectFlags(0)));
  }
  link("on-buffered-amount-low", G_CALLBACK(&WebrtcbinChannel::on_low));
}

// Clearing the list lets this run twice, as when the destructor follows an explicit call: a
// handler id must not be disconnected again.
void WebrtcbinChannel::disconnect() {
  for (unsigned long handler : handlers_) g_signal_handler_disconnect(channel_.get(), handler);
  handlers_.clear();
}

void WebrtcbinChannel::on_open(GstWebRTCDataChannel*, gpointer link) {
  post_to<DataChannel>(link, [](DataChannel& self) { self.handle_open(); });
}

void WebrtcbinChannel::on_close(GstWebRTCDataChannel*, gpointer link) {
  post_to<DataChannel>(link, [](DataChannel& self) { self.handle_close(); });
}

void WebrtcbinChannel::on_error(GstWebRTCDataChannel*, GError* error, gpointer link) {
  // Copied here because the GError belongs to the emitter and may be gone by the time the posted
  // closure runs.
  std::string text = error && error->message ? error->message : "Data channel error";
  post_to<DataChannel>(link, [text](DataChannel& self) { self.handle_error(text); });
}

// `data_link` must be a PieceLink, as connect() sets up for the two message signals alone. The
// bytes are borrowed for the length of the call and are copied before anything is posted.
void WebrtcbinChannel::on_piece(GstWebRTCDataChannel* channel, bool text, const std::uint8_t* data,
                                std::size_t size, gpointer data_link) {
  auto* link = static_cast<PieceLink*>(data_link);
  gint id = -1;
  g_object_get(channel, "id", &id, nullptr);
  const std::span<const std::uint8_t> bytes(data, size);
  std::vector<MessageAssembler::Whole> messages;
  // The assembler sorts pieces by stream id. Without one there is nothing to match them to, so the
  // piece goes up as a message of its own.
  if (id < 0) {
    messages.push_back({text, Bytes(bytes.begin(), bytes.end())});
  } else {
    messages = link->transport->incoming.take(static_cast<std::uint16_t>(id), text, bytes);
  }
  // Often empty: a piece that completes no message posts nothing.
  for (auto& message : messages) {
    post_to<DataChannel>(&link->link, [message = std::move(message)](DataChannel& self) mutable {
      self.handle_message(message.text, std::move(message.bytes));
    });
  }
}

// A null GBytes counts as an empty message: `size` stays 0 and the pointer is not read.
void WebrtcbinChannel::on_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer link) {
  gsize size = 0;
  const auto* begin =
      bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  on_piece(channel, false, begin, size, link);
}

void WebrtcbinChannel::on_text(GstWebRTCDataChannel* channel, gchar* text, gpointer link) {
  const std::string_view view = text ? text : "";
  on_piece(channel, true, reinterpret_cast<const std::uint8_t*>(view.data()), view.size(), link);
}

void WebrtcbinChannel::on_low(GstWebRTCDataChannel*, gpointer link) {
  post_to<DataChannel>(link, [](DataChannel& self) { self.check_low(); });
}

State WebrtcbinChannel::ready_state() const {
  GstWebRTCDataChannelState state{};
  g_object_get(channel_.get(), "ready-state", &state, nullptr);
  return from_gst(state);
}

std::string WebrtcbinChannel::label() const {
  gchar* label = nullptr;
  g_object_get(channel_.get(), "label", &label, nullptr);
  return take_text(label);
}

std::string WebrtcbinChannel::protocol() const {
  gchar* protocol = nullptr;
  g_object_get(channel_.get(), "protocol", &protocol, nullptr);
  return take_text(protocol);
}

bool WebrtcbinChannel::ordered() const {
  // A gboolean is an int, and g_object_get writes a whole one; a C++ bool would be too small to
  // receive it.
  gboolean ordered = TRUE;
  g_object_get(channel_.get(), "ordered", &ordered, nullptr);
  return ordered;
}

std::optional<int> WebrtcbinChannel::id() const {
  gint id = -1;
  g_object_get(channel_.get(), "id", &id, nullptr);
  if (id < 0) return std::nullopt;
  return id;
}

std::uint64_t WebrtcbinChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

void WebrtcbinChannel::set_low_threshold(std::uint64_t bytes) {
  // The call is variadic and converts nothing, so the argument must already have the property's
  // 64-bit type.
  g_object_set(channel_.get(), "buffered-amount-low-threshold", static_cast<guint64>(bytes),
               nullptr);
}

Status WebrtcbinChannel::send(Bytes data) {
  // Stamped before the attempt, so a refused message moves last_sent too. Relaxed order is enough
  // for a time that guards no other data.
  transport_->last_sent.store(g_get_monotonic_time(), std::memory_order_relaxed);
  // The buffer moves to the heap and the GBytes owns it from here, so the payload is not copied
  // again and stays valid if GStreamer keeps a reference after this returns.
  auto* owned = new Bytes(std::move(data));
  const GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer p) { delete static_cast<Bytes*>(p); }, owned));
  GErrorPtr error;
  if (!gst_webrtc_data_channel_send_data_full(channel_.get(), bytes.get(), out_ptr(error))) {
    return Error{error_text(error, "data channel refused the message")};
  }
  return Ok{};
}

Status WebrtcbinChannel::send(const std::string& text) {
  transport_->last_sent.store(g_get_monotonic_time(), std::memory_order_relaxed);
  GErrorPtr error;
  if (!gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), out_ptr(error))) {
    return Error{error_text(error, "data channel refused the message")};
  }
  return Ok{};
}

// Only asks for the close; its completion arrives later through on_close.
void WebrtcbinChannel::close() {
  gst_webrtc_data_channel_close(channel_.get());
}

}  // namespace skiffly::rtc::detail
