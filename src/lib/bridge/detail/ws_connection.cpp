/*
 * Opens a WebSocket client stream, plain or over TLS, and runs its reads, writes and closing
 * handshake as coroutines that get socket errors as values. A successful open leaves exactly one
 * of the two streams set; reads and writes pick that one and pass it to a template that serves
 * both types. The reading and writing sides meet in the close state: close stores its outcome and
 * wakes a reader waiting in close_outcome.
 */
#include "bridge/detail/ws_connection.hpp"

#include <chrono>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bridge/detail/ws_url.hpp"

namespace skiffly::bridge::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Completes with a tuple that begins with the error code, so a failed operation is checked here
// instead of arriving as an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bounds the closing handshake only: a peer that never answers our close frame must not keep
// the connection (and its registry entry) alive forever. Opening has no limit of ours.
constexpr std::chrono::seconds kClosingTimeLimit{10};
// Larger than the default so that big binary frames are masked and written in fewer steps.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// Joins the step and the system's message, as in "TCP connect: Connection refused".
Error failure(std::string_view step, const error_code& ec) {
  return Error{std::string(step) + ": " + ec.message()};
}

// Must run after the opening handshake: Beast applies the same handshake limit to opening and
// closing, so setting it earlier would bound the opening too. There is no idle limit and no
// keep-alive ping, so a silent connection stays open.
template <class Ws>
void configure_open_stream(Ws& ws) {
  ws.set_option(
      websocket::stream_base::timeout{kClosingTimeLimit, websocket::stream_base::none(), false});
  // Sends each message as one frame, however large, instead of splitting it at the write buffer's
  // size.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
}

template <class Ws>
asio::awaitable<error_code> read_message(Ws& ws, Bytes& message) {
  // The dynamic buffer appends to what its container already holds, so without this a second
  // message would be joined to the first.
  message.clear();
  auto buffer = asio::dynamic_buffer(message);
  auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
  co_return ec;
}

template <class Ws>
asio::awaitable<error_code> write_message(Ws& ws, bool text, asio::const_buffer data) {
  // The message type is a setting that stays on the stream, so each write sets it again; otherwise
  // a text after a binary message would go out as binary.
  ws.text(text);
  auto [ec, size] = co_await ws.async_write(data, use_tuple);
  co_return ec;
}

template <class Ws>
asio::awaitable<error_code> write_pong(Ws& ws, const Bytes& payload) {
  // A ping's payload is at most 125 bytes, which is all a pong can carry.
  constexpr std::size_t kMaxControlPayload = 125;
  // ping_data has a fixed capacity and throws when overfilled, so a longer payload is cut: 200
  // bytes would give a pong of 125.
  websocket::ping_data data(reinterpret_cast<const char*>(payload.data()),
                            std::min(payload.size(), kMaxControlPayload));
  auto [ec] = co_await ws.async_pong(data, use_tuple);
  co_return ec;
}

template <class Ws>
asio::awaitable<error_code> close_stream(Ws& ws) {
  // A stream that already closed (the peer's close frame was answered during a read) has
  // nothing left to shut.
  if (!ws.is_open()) co_return asio::error::operation_aborted;
  auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
  co_return ec;
}

}  // namespace

// Exactly one of plain and tls is set once open has succeeded. The reads, writes and close test
// tls and otherwise use plain unchecked, so they need an opened connection.
struct WsConnection::Streams {
  std::shared_ptr<ssl::context> tls_context;
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;
};

// The timer's expiry is the largest time point, so it does not run out by itself; it serves as a
// signal that close gives by cancelling it.
WsConnection::WsConnection(Strand strand)
    : strand_(std::move(strand)),
      streams_(std::make_unique<Streams>()),
      close_done_(strand_, asio::steady_timer::time_point::max()) {}

WsConnection::~WsConnection() = default;

asio::awaitable<Result<std::shared_ptr<WsConnection>>> WsConnection::open(
    asio::any_io_executor pool, std::string_view url_text) {
  Result<WsUrl> parsed = parse_ws_url(url_text);
  if (!parsed) co_return parsed.error();
  const WsUrl& url = *parsed;

  // The constructor is private, so make_shared could not call it. Until open returns, this pointer
  // alone owns the connection, and any failed step destroys it with its socket.
  std::shared_ptr<WsConnection> connection(new WsConnection(asio::make_strand(pool)));
  Streams& streams = *connection->streams_;

  asio::ip::tcp::resolver resolver(connection->strand_);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url.host, url.port, use_tuple);
  if (resolve_ec) co_return failure("resolving " + url.host, resolve_ec);

  if (!url.secure) {
    streams.plain = std::make_unique<PlainStream>(connection->strand_);
    PlainStream& ws = *streams.plain;
    auto [connect_ec, endpoint] =
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
    if (connect_ec) co_return failure("TCP connect", connect_ec);
    auto [handshake_ec] = co_await ws.async_handshake(url.host_header, url.target, use_tuple);
    if (handshake_ec) co_return failure("WebSocket handshake", handshake_ec);
    configure_open_stream(ws);
    co_return connection;
  }

  streams.tls_context = std::make_shared<ssl::context>(ssl::context::tls_client);
  ssl::context& context = *streams.tls_context;
  error_code setup_ec;
  // The system's trusted certificates; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR here.
  context.set_default_verify_paths(setup_ec);
  if (setup_ec) co_return failure("loading trusted certificates", setup_ec);
  context.set_verify_mode(ssl::verify_peer, setup_ec);
  if (setup_ec) co_return failure("TLS setup", setup_ec);

  streams.tls = std::make_unique<TlsStream>(connection->strand_, context);
  TlsStream& ws = *streams.tls;
  auto& tls_layer = ws.next_layer();
  // The server name must be set before the TLS handshake, which sends it. The extension carries
  // host names, not address literals, so an address skips this step.
  if (url.host_is_name && !SSL_set_tlsext_host_name(tls_layer.native_handle(), url.host.c_str())) {
    co_return failure("TLS server name", error_code(static_cast<int>(::ERR_get_error()),
                                                    asio::error::get_ssl_category()));
  }
  // Verifying the chain alone would accept a valid certificate issued for some other host; this
  // ties it to the host in the URL, name or address.
  tls_layer.set_verify_callback(ssl::host_name_verification(url.host), setup_ec);
  if (setup_ec) co_return failure("TLS setup", setup_ec);

  auto [connect_ec, endpoint] =
      co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
  if (connect_ec) co_return failure("TCP connect", connect_ec);
  // TLS has to be up before the WebSocket handshake, which is an HTTP request sent through it.
  auto [tls_ec] = co_await tls_layer.async_handshake(ssl::stream_base::client, use_tuple);
  if (tls_ec) {
    // Name the certificate problem: the TLS error alone says only "certificate verify failed".
    const long verify = SSL_get_verify_result(tls_layer.native_handle());
    // The detail is added only when OpenSSL recorded a certificate error; other TLS failures, such
    // as a lost connection, are reported by their own message below.
    if (verify != X509_V_OK) {
      co_return Error{"TLS handshake: " + tls_ec.message() + ": " +
                      X509_verify_cert_error_string(verify)};
    }
    co_return failure("TLS handshake", tls_ec);
  }
  auto [handshake_ec] = co_await ws.async_handshake(url.host_header, url.target, use_tuple);
  if (handshake_ec) co_return failure("WebSocket handshake", handshake_ec);
  configure_open_stream(ws);
  co_return connection;
}

asio::awaitable<error_code> WsConnection::read(Bytes& message) {
  if (streams_->tls) co_return co_await read_message(*streams_->tls, message);
  co_return co_await read_message(*streams_->plain, message);
}

// Describes the message most recently read, so ask before starting the next read.
bool WsConnection::got_text() const {
  return streams_->tls ? streams_->tls->got_text() : streams_->plain->got_text();
}

void WsConnection::set_control_callback(ControlCallback callback) {
  // An empty callback removes the one installed. Wrapping it in the adapter instead would throw at
  // the first control frame, since calling an empty std::function throws.
  if (!callback) {
    if (streams_->tls) streams_->tls->control_callback();
    if (streams_->plain) streams_->plain->control_callback();
    return;
  }
  auto adapter = [callback = std::move(callback)](websocket::frame_type kind,
                                                  beast::string_view payload) {
    const ControlFrame frame = kind == websocket::frame_type::ping   ? ControlFrame::ping
                               : kind == websocket::frame_type::pong ? ControlFrame::pong
                                                                     : ControlFrame::close;
    // The callback gets a view of the payload, not a copy, so it must copy whatever it needs after
    // it returns.
    callback(frame, std::string_view(payload.data(), payload.size()));
  };
  // A connection has one stream, TLS or plain, and the adapter goes to that one.
  if (streams_->tls) {
    streams_->tls->control_callback(std::move(adapter));
  } else if (streams_->plain) {
    streams_->plain->control_callback(std::move(adapter));
  }
}

websocket::close_reason WsConnection::reason() const {
  return streams_->tls ? streams_->tls->reason() : streams_->plain->reason();
}

// The buffer only points at the caller's text, which must stay alive and unchanged until the write
// completes; the same holds for the bytes in write_binary.
asio::awaitable<error_code> WsConnection::write_text(std::string_view text) {
  const asio::const_buffer data(text.data(), text.size());
  if (streams_->tls) co_return co_await write_message(*streams_->tls, true, data);
  co_return co_await write_message(*streams_->plain, true, data);
}

asio::awaitable<error_code> WsConnection::write_binary(const Bytes& bytes) {
  const asio::const_buffer data(bytes.data(), bytes.size());
  if (streams_->tls) co_return co_await write_message(*streams_->tls, false, data);
  co_return co_await write_message(*streams_->plain, false, data);
}

asio::awaitable<error_code> WsConnection::pong(const Bytes& payload) {
  if (streams_->tls) co_return co_await write_pong(*streams_->tls, payload);
  co_return co_await write_pong(*streams_->plain, payload);
}

asio::awaitable<void> WsConnection::close() {
  // Set before the first suspension, so that a read which the closing handshake aborts already
  // finds close_started() true.
  close_started_ = true;
  error_code ec = streams_->tls ? co_await close_stream(*streams_->tls)
                                : co_await close_stream(*streams_->plain);
  // Stored before the timer is cancelled, so the outcome is there when the waiter resumes.
  close_outcome_ = ec;
  close_done_.cancel();
}

// A call after close has finished returns at once; an earlier one waits for the cancel. If close
// is never called the wait does not end, so check close_started() first. Both must run on the
// strand, or the cancel could fall between the test and the wait and be missed.
asio::awaitable<error_code> WsConnection::close_outcome() {
  if (!close_outcome_) co_await close_done_.async_wait(use_tuple);
  // Used if the wait ends with no outcome stored.
  co_return close_outcome_.value_or(asio::error::operation_aborted);
}

}  // namespace skiffly::bridge::detail
