/*
 * Runs one client's WebSocket connection as two loops: do_read and on_read gather a message and
 * pass it to the router, while enqueue, do_write and on_write send what others deliver. Calls from
 * outside take memory charges and post to the stream's executor, so queue_ is touched only in
 * handlers. While paused_ is set no read is started, and a wakeup resumes the loop. refuse ends
 * with a close frame and cut closes the socket at once; both set closing_, after which new
 * messages are dropped.
 */
#include "websocket_session.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "relay_packet.hpp"
#include "router.hpp"
#include "shared_state.hpp"

namespace skiffly::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

std::string_view as_text(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// With `replace`, bytes that are not UTF-8 become the replacement character; the default handler
// would throw.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// A set owner marks a relay packet, sent from its shared storage without a copy. Either way the
// message must stay alive while it is written.
asio::const_buffer websocket_session::outgoing::data() const {
  return owner ? asio::buffer(view.data(), view.size()) : asio::buffer(bytes);
}

// The initializers go through state_, which is declared ahead of the members that need it; the
// parameter has been moved from by then.
websocket_session::websocket_session(asio::ip::tcp::socket&& socket,
                                     std::shared_ptr<shared_state> state, connection_slot slot)
    : ws_(std::move(socket)),
      state_(std::move(state)),
      router_(*state_->routing()),
      slot_(std::move(slot)),
      signal_queue_(std::make_shared<memory_gate>(state_->limits().signal_queue)),
      relay_queue_(std::make_shared<memory_gate>(state_->limits().relay_queue)),
      relay_sent_(std::make_shared<memory_gate>(state_->limits().relay_per_connection)),
      message_timer_(ws_.get_executor()),
      write_timer_(ws_.get_executor()) {}

websocket_session::~websocket_session() {
  router_.leave(*this);
}

// The session must already be owned by a shared_ptr, or shared_from_this throws. From here on each
// pending handler keeps it alive.
void websocket_session::run(const http::request<http::string_body>& request) {
  const auto& limits = state_->limits();
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = limits.handshake_timeout;
  timeout.idle_timeout = limits.idle_timeout;
  timeout.keep_alive_pings = true;
  ws_.set_option(timeout);
  // Message sizes are checked as frames arrive, so each refusal can say which bound it broke.
  ws_.read_message_max(0);
  ws_.auto_fragment(false);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, "skiffly-server");
  }));
  ws_.async_accept(request,
                   beast::bind_front_handler(&websocket_session::on_accept, shared_from_this()));
}

void websocket_session::on_accept(beast::error_code ec) {
  if (ec) return fail(ec, "accept");
  do_read();
}

void websocket_session::do_read() {
  if (closing_) {
    // After a refusal: read on until the client's close frame ends the read, throwing away
    // what comes meanwhile (the close handshake's time limit ends a client that never stops).
    reset_buffer();
    return ws_.async_read_some(
        buffer_, 4096, beast::bind_front_handler(&websocket_session::on_read, shared_from_this()));
  }
  // The buffer may fill to the bound plus one: with a limit of 100 and 60 bytes in, room is 41;
  // with 100 in, room is 1, and that byte makes on_read refuse the message.
  const auto& limits = state_->limits();
  // A message under way is held to its own kind's bound; a new one, to the larger.
  const std::size_t limit = buffer_.size() == 0 ? std::max(limits.text_max, limits.binary_max)
                            : ws_.got_text()    ? limits.text_max
                                                : limits.binary_max;
  // At most one byte past the bound, so an oversized message is caught on arrival.
  const std::size_t room = limit + 1 - std::min(buffer_.size(), limit);
  // Beast reads no more than the frame's remaining bytes (a header's worth at a frame's start).
  const std::size_t want = std::min(room, ws_.read_size_hint(buffer_));
  const std::size_t needed = buffer_.size() + want;
  if (needed > buffer_.capacity() && needed > kReadBase) {
    // A large message takes room for the largest of its kind at once, all or nothing: a
    // connection holding part of what it needs while waiting for the rest could wait for
    // ever on others doing the same. Pages of it that no byte reaches cost nothing.
    const std::size_t whole = (ws_.got_text() ? limits.text_max : limits.binary_max) + 1;
    // On failure the bytes read so far stay in buffer_; the wakeup calls do_read, which works the
    // sums out again and retries.
    if (!state_->read_gate()->try_take_while_open(whole)) {
      return pause_until(state_->read_gate(), "the server's read memory is in use");
    }
    read_charge_ = gate_charge(state_->read_gate(), whole);
    buffer_.reserve(std::max(whole, needed));
    // A large message holds shared memory: it must arrive within the read timeout.
    message_timer_armed_ = true;
    message_timer_.expires_after(limits.read_timeout);
    message_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->message_timer_armed_) return;
      self->cut("a message took longer than " +
                std::to_string(self->state_->limits().read_timeout.count()) + " s to arrive");
    });
  }
  ws_.async_read_some(buffer_, want,
                      beast::bind_front_handler(&websocket_session::on_read, shared_from_this()));
}

void websocket_session::on_read(beast::error_code ec, std::size_t) {
  if (ec) return fail(ec, "read");
  if (closing_) return do_read();
  const auto& limits = state_->limits();
  const bool text = ws_.got_text();
  const std::size_t limit = text ? limits.text_max : limits.binary_max;
  // do_read allows one byte past the bound, so this catches an oversized message without taking it
  // in whole.
  if (buffer_.size() > limit) {
    refuse(websocket::close_code::too_big, std::string(text ? "text" : "binary") +
                                               " message larger than " + std::to_string(limit) +
                                               " bytes");
    return do_read();
  }
  if (!ws_.is_message_done()) return do_read();
  if (message_timer_armed_) {
    message_timer_armed_ = false;
    message_timer_.cancel();
  }
  if (text) {
    on_text(as_text(buffer_));
  } else {
    on_binary();
  }
  // Must come before do_read, which takes an empty buffer to mean that a new message starts.
  reset_buffer();
  // When paused, the wakeup does the next read; one started here as well would put two reads on
  // the stream, which Beast forbids.
  if (!paused_) do_read();
}

// A buffer grown to 20,000 bytes is freed along with its charge; one within the 16,384 of
// kReadBase is emptied and reused.
void websocket_session::reset_buffer() {
  if (buffer_.capacity() > kReadBase) {
    // After a large message the buffer goes back to nothing rather than keep its size.
    buffer_ = beast::flat_buffer{};
    read_charge_.reset();
  } else {
    buffer_.clear();
  }
}

// With at most 4096 bytes to spare the storage itself is handed over: 60,000 bytes in a capacity
// of 62,000 are moved, but in 70,000 they are copied. The read charge ends either way, since
// buffer_ no longer holds the memory.
relay_bytes websocket_session::take_packet() {
  auto packet = std::make_shared<beast::flat_buffer>();
  if (buffer_.capacity() - buffer_.size() <= 4096) {
    *packet = std::exchange(buffer_, beast::flat_buffer{});
  } else {
    // The queue holds the packet until it is written: hold no more than its bytes.
    packet->reserve(buffer_.size());
    packet->commit(asio::buffer_copy(packet->prepare(buffer_.size()), buffer_.data()));
    buffer_ = beast::flat_buffer{};
  }
  read_charge_.reset();
  const std::string_view bytes = as_text(*packet);
  return {std::move(packet), bytes};
}

void websocket_session::on_text(std::string_view text) {
  if (text == ".") return;  // keepalive
  auto message = parse_signal(text);
  if (!message) return refuse(websocket::close_code::bad_payload, message.error().text);
  switch (message->type) {
    case signal_type::kLogin: {
      // Asked before login changes the answer. Logging in again with an id already held here needs
      // no second claim.
      const bool fresh = router_.clustered() && !router_.holds(message->id, *this);
      if (auto status = router_.login(message->id, *this); !status) {
        refuse(websocket::close_code::policy_error, status.error().text);
      } else if (fresh) {
        claim(message->id);
      }
      return;
    }
    case signal_type::kLogout:
      router_.logout(message->id, *this);
      return;
    default:
      forward(*message);
  }
}

void websocket_session::claim(const std::string& id) {
  // on_read sees the flag and starts no read, so nothing sent after the login is handled before
  // the answer.
  paused_ = true;
  ++pause_seq_;
  paused_self_ = shared_from_this();
  // Held weakly, so a slow answer does not keep a cut session alive. The post brings the answer
  // back to the stream's executor.
  std::weak_ptr<websocket_session> weak = weak_from_this();
  router_.claim(id, [weak, id](std::string refusal) {
    const auto self = weak.lock();
    if (!self) return;
    asio::post(self->ws_.get_executor(),
               [self, id, refusal = std::move(refusal)] { self->on_claimed(id, refusal); });
  });
}

void websocket_session::on_claimed(const std::string& id, const std::string& refusal) {
  if (closing_) return;
  paused_ = false;
  paused_self_.reset();
  if (!refusal.empty()) {
    // The login was entered before the claim went out, so a refusal has to take it back.
    router_.logout(id, *this);
    refuse(websocket::close_code::policy_error, refusal);
  }
  do_read();
}

void websocket_session::forward(const signal_message& message) {
  if (!router_.holds(message.id, *this)) {
    return report_failure(message.type, message.id,
                          "sender " + message.id + " is not logged in on this connection");
  }
  const delivery sent = router_.signal(message, *this);
  if (sent == delivery::overflow) {
    return refuse(websocket::close_code::policy_error,
                  "messages to " + message.recipient_id + " overflow its connection's queue");
  }
  // deliver_text takes from this gate without a limit, so the sender is made to wait afterwards
  // instead.
  if (sent == delivery::here && !state_->signal_gate()->open()) {
    pause_until(state_->signal_gate(), "the server's signalling memory is full");
  }
}

void websocket_session::on_binary() {
  auto header = parse_relay_data(as_text(buffer_));
  if (!header) return refuse(websocket::close_code::bad_payload, header.error().text);
  if (!router_.holds(header->sender_id, *this)) {
    return report_failure(signal_type::kRelayData, header->sender_id,
                          "sender " + header->sender_id + " is not logged in on this connection");
  }
  // Forward the bytes that were read, the type byte turned into RELAY_DATA_IN.
  static_cast<char*>(buffer_.data().data())[0] = static_cast<char>(kRelayDataIn);
  // Read now, because take_packet may empty buffer_ during the relay call.
  const std::size_t size = buffer_.size();
  // The router gets a view of the packet and two callbacks: one charges its size to this sender,
  // the other takes the bytes out of buffer_. They capture a bare `this`, so they are meant for
  // use during the call.
  const relay_read packet{std::move(*header), as_text(buffer_),
                          [this, size] {
                            std::vector<gate_charge> charges;
                            relay_sent_->take(size);
                            charges.emplace_back(relay_sent_, size);
                            return charges;
                          },
                          [this] { return take_packet(); }};
  const delivery sent = router_.relay(packet, *this);
  if (sent == delivery::dropped) return;
  if (sent == delivery::overflow) {
    return refuse(
        websocket::close_code::policy_error,
        "relay packets to " + packet.header.recipient_id + " overflow its connection's queue");
  }
  // relay_sent_ took the bytes without a limit, so the packet that crosses the bound still goes
  // through and only the next read waits.
  if (!relay_sent_->open()) {
    pause_until(relay_sent_, "its relay packets in the server reached the connection's bound");
  } else if (!state_->relay_gate()->open()) {
    pause_until(state_->relay_gate(), "the server's relay memory is full");
  }
}

void websocket_session::drop(std::string why) {
  asio::post(ws_.get_executor(),
             [self = shared_from_this(), why = std::move(why)] { self->cut(why); });
}

void websocket_session::report_failure(int type, const std::string& sender_id,
                                       const std::string& msg) {
  log::info("[server] " + msg);
  notify(false, dump(failure_report(type, sender_id, msg)));
}

void websocket_session::pause_until(const std::shared_ptr<memory_gate>& gate, const char* why) {
  if (log::enabled()) log::debug(std::string("[server] pausing a connection's reading: ") + why);
  paused_ = true;
  // The number ties a wakeup to this pause: if a claim or another pause has followed, an older
  // wakeup finds a different count and does nothing.
  const auto seq = ++pause_seq_;
  // With no read pending no handler may be holding the session, so it holds itself. The wakeup,
  // cut and refuse each reset the pointer, which breaks the cycle.
  paused_self_ = shared_from_this();
  std::weak_ptr<websocket_session> weak = weak_from_this();
  gate->when_open([weak, seq] {
    const auto self = weak.lock();
    if (!self) return;
    asio::post(self->ws_.get_executor(), [self, seq] {
      if (!self->paused_ || self->pause_seq_ != seq) return;
      self->paused_ = false;
      self->paused_self_.reset();
      self->do_read();
    });
  });
}

// Its own queue is tried first, so a full one leaves the shared gate untouched. The charges travel
// with the message and are given back when it goes, written or dropped.
bool websocket_session::deliver_text(std::string text) {
  const std::size_t size = text.size();
  if (!signal_queue_->try_take(size)) return false;
  std::vector<gate_charge> charges;
  charges.emplace_back(signal_queue_, size);
  state_->signal_gate()->take(size);
  charges.emplace_back(state_->signal_gate(), size);
  asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text),
                                  charges = std::move(charges)]() mutable {
    self->enqueue(outgoing{false, std::move(text), std::move(charges), nullptr});
  });
  return true;
}

// The charges passed in cover what was taken earlier; only this queue's share is added. On false
// they and the ticket are released with the arguments.
bool websocket_session::deliver_relay(relay_bytes packet, std::vector<gate_charge> charges,
                                      std::unique_ptr<relay_ticket> ticket) {
  const std::size_t size = packet.bytes.size();
  if (!relay_queue_->try_take(size)) return false;
  charges.emplace_back(relay_queue_, size);
  asio::post(ws_.get_executor(), [self = shared_from_this(), packet = std::move(packet),
                                  charges = std::move(charges),
                                  ticket = std::move(ticket)]() mutable {
    self->enqueue(outgoing{
        true, {}, std::move(charges), std::move(ticket), std::move(packet.owner), packet.bytes});
  });
  return true;
}

// Unlike the two deliver calls, this reports no overflow to its caller: when the queue is full,
// this connection itself is cut.
void websocket_session::notify(bool binary, std::string bytes) {
  const std::size_t size = bytes.size();
  if (!signal_queue_->try_take(size)) {
    return asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->cut("send queue overflow: the connection reads too slowly");
    });
  }
  std::vector<gate_charge> charges;
  charges.emplace_back(signal_queue_, size);
  state_->signal_gate()->take(size);
  charges.emplace_back(state_->signal_gate(), size);
  asio::post(ws_.get_executor(), [self = shared_from_this(), binary, bytes = std::move(bytes),
                                  charges = std::move(charges)]() mutable {
    self->enqueue(outgoing{binary, std::move(bytes), std::move(charges), nullptr});
  });
}

void websocket_session::enqueue(outgoing message) {
  if (closing_) return;  // dropped; its charges and relay ticket are released as it goes
  queue_.push_back(std::move(message));
  // The message being written stays at the front, so a size of 1 means nothing was in flight;
  // otherwise on_write goes on to the new one.
  if (queue_.size() == 1) do_write();
}

void websocket_session::do_write() {
  ws_.binary(queue_.front().binary);
  arm_write_deadline();
  ws_.async_write(queue_.front().data(),
                  beast::bind_front_handler(&websocket_session::on_write, shared_from_this()));
}

void websocket_session::arm_write_deadline() {
  writing_ = true;
  // cancel cannot recall a handler already queued to run. If the one for write 4 comes late,
  // during write 5, the numbers differ and it returns.
  const auto seq = ++write_seq_;
  write_timer_.expires_after(state_->limits().write_timeout);
  write_timer_.async_wait([self = shared_from_this(), seq](beast::error_code ec) {
    if (ec || !self->writing_ || self->write_seq_ != seq) return;
    self->cut("its writes made no progress in " +
              std::to_string(self->state_->limits().write_timeout.count()) + " s");
  });
}

void websocket_session::on_write(beast::error_code ec, std::size_t) {
  writing_ = false;
  write_timer_.cancel();
  if (ec) {
    // Nothing more can be sent: clearing the queue releases its charges and tickets, and closing_
    // makes enqueue drop what comes later.
    closing_ = true;
    queue_.clear();
    return fail(ec, "write");
  }
  // The packet's memory is given back before its delivery may renew the sender's budget, so
  // the packets that renewal lets in never meet this one still counted as held.
  std::unique_ptr<relay_ticket> ticket = std::move(queue_.front().ticket);
  queue_.pop_front();
  if (ticket) ticket->mark_delivered();
  ticket.reset();
  if (closing_) {
    queue_.clear();
    // The close frame waits behind the write that just ended: it gets the same deadline.
    if (close_pending_) arm_write_deadline();
    return;
  }
  if (!queue_.empty()) do_write();
}

void websocket_session::cut(const std::string& why) {
  log::warn("[server] closing a connection: " + why);
  closing_ = true;
  queue_.clear();
  beast::get_lowest_layer(ws_).close();
  // Whatever waits on this connection ends now, and its memory with it.
  paused_ = false;
  paused_self_.reset();
  message_timer_armed_ = false;
  message_timer_.cancel();
  buffer_ = beast::flat_buffer{};
  read_charge_.reset();
}

// Only the first refusal counts. The reason is held to 123 bytes because the control frame's 125
// include a two-byte close code.
void websocket_session::refuse(websocket::close_code code, std::string reason) {
  if (closing_) return;
  closing_ = true;
  log::warn("[server] closing a connection: " + reason);
  // A close reason travels in a control frame of at most 125 bytes.
  if (reason.size() > 123) reason.resize(123);
  // What is queued is not written; a write already under way finishes first.
  if (queue_.size() > 1) queue_.erase(queue_.begin() + 1, queue_.end());
  // The close frame needs a deadline when no write is running; if one is, on_write arms it on
  // seeing close_pending_.
  if (!writing_) arm_write_deadline();
  close_pending_ = true;
  message_timer_armed_ = false;
  message_timer_.cancel();
  ws_.async_close(websocket::close_reason(code, reason),
                  [self = shared_from_this()](beast::error_code ec) {
                    self->close_pending_ = false;
                    self->writing_ = false;
                    self->write_timer_.cancel();
                    if (ec) self->fail(ec, "close");
                  });
  // A paused session would never read the client's close frame, so reading starts again, now
  // discarding. Called from on_read with no pause set, this is skipped and on_read carries on
  // itself.
  if (paused_) {
    paused_ = false;
    paused_self_.reset();
    do_read();
  }
}

// Only logs; its callers start nothing further, so the session ends when its last owner lets go.
// Cancelled, closed and end-of-file errors are ordinary endings and stay silent.
void websocket_session::fail(beast::error_code ec, const char* what) {
  if (ec == asio::error::operation_aborted || ec == websocket::error::closed ||
      ec == asio::error::eof) {
    return;
  }
  log::info(std::string("[server] ") + what + ": " + ec.message());
}

}  // namespace skiffly::server
