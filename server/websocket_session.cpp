#include "websocket_session.hpp"

#include <chrono>

#include "framework/log.hpp"
#include "ids.hpp"
#include "relay_packet.hpp"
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

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

asio::const_buffer websocket_session::outgoing::data() const {
  return packet.size() > 0 ? packet.data() : asio::buffer(bytes);
}

websocket_session::websocket_session(asio::ip::tcp::socket&& socket,
                                     std::shared_ptr<shared_state> state)
    : ws_(std::move(socket)), state_(std::move(state)) {}

websocket_session::~websocket_session() {
  state_->leave(*this);
}

void websocket_session::run(http::request<http::string_body> request) {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = std::chrono::seconds(30);
  // The page's keepalive comes every 5 s; pings find clients that vanished without closing.
  timeout.idle_timeout = std::chrono::seconds(30);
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
    buffer_.consume(buffer_.size());
    return ws_.async_read_some(
        buffer_, 64 * 1024,
        beast::bind_front_handler(&websocket_session::on_read, shared_from_this()));
  }
  const auto& limits = state_->limits();
  const std::size_t limit = std::max(limits.text_max, limits.binary_max);
  // At most one byte past the larger bound, so an oversized message is caught on arrival.
  const std::size_t room = limit + 1 - std::min(buffer_.size(), limit);
  ws_.async_read_some(buffer_, std::min<std::size_t>(room, 256 * 1024),
                      beast::bind_front_handler(&websocket_session::on_read, shared_from_this()));
}

void websocket_session::on_read(beast::error_code ec, std::size_t) {
  if (ec) return fail(ec, "read");
  if (closing_) return do_read();
  const auto& limits = state_->limits();
  const bool text = ws_.got_text();
  const std::size_t limit = text ? limits.text_max : limits.binary_max;
  if (buffer_.size() > limit) {
    refuse(websocket::close_code::too_big, std::string(text ? "text" : "binary") +
                                               " message larger than " + std::to_string(limit) +
                                               " bytes");
    return do_read();
  }
  if (!ws_.is_message_done()) {
    // A relay packet: make room for the whole of it once, rather than regrowing the buffer.
    if (!text && buffer_.capacity() < limits.binary_max) buffer_.reserve(limits.binary_max);
    return do_read();
  }
  bool go_on = true;
  if (text) {
    go_on = on_text(as_text(buffer_));
    buffer_.clear();
  } else {
    go_on = on_binary();
  }
  if (go_on) do_read();
}

bool websocket_session::on_text(std::string_view text) {
  if (text == ".") return true;  // keepalive
  auto message = parse_signal(text);
  if (!message) {
    refuse(websocket::close_code::bad_payload, message.error().text);
    return true;
  }
  switch (message->type) {
    case signal_type::kLogin:
      if (auto status = state_->login(message->id, *this); !status) {
        refuse(websocket::close_code::policy_error, status.error().text);
      }
      return true;
    case signal_type::kLogout:
      state_->logout(message->id, *this);
      return true;
    default:
      forward(*message);
      return true;
  }
}

void websocket_session::forward(const signal_message& message) {
  if (!state_->holds(message.id, *this)) {
    return report_failure(message.type, message.id,
                          "sender " + message.id + " is not logged in on this connection");
  }
  const auto recipient = state_->find(message.recipient_id);
  if (!recipient) {
    return report_failure(message.type, message.id,
                          "recipient " + message.recipient_id + " is not connected");
  }
  Json delivered = delivered_form(message);
  if (message.type == signal_type::kRelayRequest) {
    delivered["newRtcSessionId"] = state_->reserve_relay_id(*recipient);
    return recipient->send_text(dump(delivered));
  }
  const auto success = message.body.find("success");
  if (message.type != signal_type::kRelayReply || success == message.body.end() ||
      *success != true) {
    return recipient->send_text(dump(delivered));
  }
  // An accepted relay: both ends make their relay channel on reading this exchange, each
  // believing itself unlimited until a budget arrives, so each gets its opening budget right
  // behind it on its own connection.
  send_binary(state_->flow(message.id, *this)->open());
  recipient->send_text(dump(delivered));
  recipient->send_binary(state_->flow(message.recipient_id, *recipient)->open());
}

bool websocket_session::on_binary() {
  auto header = parse_relay_data(as_text(buffer_));
  if (!header) {
    refuse(websocket::close_code::bad_payload, header.error().text);
    return true;
  }
  if (!state_->holds(header->sender_id, *this)) {
    report_failure(signal_type::kRelayData, header->sender_id,
                   "sender " + header->sender_id + " is not logged in on this connection");
    buffer_.clear();
    return true;
  }
  const std::size_t size = buffer_.size();
  const auto flow = state_->flow(header->sender_id, *this);
  const auto admission = flow->admit(size);
  auto ticket = std::make_unique<relay_ticket>(flow, size);
  if (const auto recipient = state_->find(header->recipient_id)) {
    // Forward the very buffer that was read, its type byte turned into RELAY_DATA_IN.
    static_cast<char*>(buffer_.data().data())[0] = static_cast<char>(kRelayDataIn);
    recipient->send_relay(std::exchange(buffer_, beast::flat_buffer{}), std::move(ticket));
  } else {
    ticket.reset();  // dropped: it frees its place without earning a renewal
    buffer_.clear();
    report_failure(signal_type::kRelayData, header->sender_id,
                   "recipient " + header->recipient_id + " is not connected");
  }
  if (admission.budget) send_binary(*admission.budget);
  if (admission.pause_reading) {
    log::warn("[server] relay sender " + header->sender_id +
              " is over its budget; pausing its connection");
    reading_paused_ = true;
    // No read is pending while paused, and pending operations are what keep a session alive.
    paused_self_ = shared_from_this();
    return false;
  }
  return true;
}

void websocket_session::report_failure(int type, const std::string& sender_id, std::string msg) {
  log::info("[server] " + msg);
  send_text(dump(failure_report(type, sender_id, msg)));
}

void websocket_session::send_text(std::string text) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    self->enqueue(outgoing{false, std::move(text), {}, nullptr});
  });
}

void websocket_session::send_binary(std::string bytes) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    self->enqueue(outgoing{true, std::move(bytes), {}, nullptr});
  });
}

void websocket_session::send_relay(beast::flat_buffer packet,
                                   std::unique_ptr<relay_ticket> ticket) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), packet = std::move(packet),
                                  ticket = std::move(ticket)]() mutable {
    self->enqueue(outgoing{true, {}, std::move(packet), std::move(ticket)});
  });
}

void websocket_session::resume_reading() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (!self->reading_paused_) return;
    self->reading_paused_ = false;
    self->paused_self_.reset();
    self->do_read();
  });
}

void websocket_session::enqueue(outgoing message) {
  if (closing_) return;  // dropped; a relay ticket releases its place as it goes
  if (!message.ticket) {
    queued_bytes_ += message.bytes.size();
    if (queued_bytes_ > state_->limits().queue_max) {
      queued_bytes_ -= message.bytes.size();
      return refuse(websocket::close_code::policy_error,
                    "send queue overflow: the connection reads too slowly");
    }
  }
  queue_.push_back(std::move(message));
  if (queue_.size() == 1) do_write();
}

void websocket_session::do_write() {
  ws_.binary(queue_.front().binary);
  ws_.async_write(queue_.front().data(),
                  beast::bind_front_handler(&websocket_session::on_write, shared_from_this()));
}

void websocket_session::on_write(beast::error_code ec, std::size_t) {
  if (ec) {
    closing_ = true;
    queue_.clear();
    return fail(ec, "write");
  }
  auto& sent = queue_.front();
  if (sent.ticket) {
    sent.ticket->mark_delivered();
  } else {
    queued_bytes_ -= sent.bytes.size();
  }
  queue_.pop_front();
  if (closing_) return queue_.clear();
  if (!queue_.empty()) do_write();
}

void websocket_session::refuse(websocket::close_code code, std::string reason) {
  if (closing_) return;
  closing_ = true;
  log::warn("[server] closing a connection: " + reason);
  // A close reason travels in a control frame of at most 125 bytes.
  if (reason.size() > 123) reason.resize(123);
  ws_.async_close(websocket::close_reason(code, reason),
                  [self = shared_from_this()](beast::error_code ec) {
                    if (ec) self->fail(ec, "close");
                  });
  if (reading_paused_) {
    reading_paused_ = false;
    paused_self_.reset();
    do_read();
  }
}

void websocket_session::fail(beast::error_code ec, const char* what) {
  if (ec == asio::error::operation_aborted || ec == websocket::error::closed ||
      ec == asio::error::eof) {
    return;
  }
  log::info(std::string("[server] ") + what + ": " + ec.message());
}

}  // namespace skiffly::server
