// One WebSocket client connection over TCP or TLS. The reader task uses the receiving half
// (read, got_text, the control callback), the writer task the sending half (the writes and
// close). Both run on the connection's strand, which serialises every operation on the socket;
// one read and one write may be outstanding at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace skiffly::bridge::detail {

class WsConnection {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  enum class ControlFrame { ping, pong, close };
  using ControlCallback = std::function<void(ControlFrame, std::string_view payload)>;

  // Resolves, connects (trying each address in turn), secures wss with the system's trusted
  // certificates and host-name verification, and performs the opening handshake. The error
  // text describes the failed step.
  static boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> open(
      boost::asio::any_io_executor pool, std::string_view url);

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  const Strand& strand() const { return strand_; }

  // Receiving half. Reads one whole message into `message`, replacing its contents.
  boost::asio::awaitable<boost::system::error_code> read(Bytes& message);
  bool got_text() const;
  // Called during reads for ping, pong and close frames.
  void set_control_callback(ControlCallback callback);
  boost::beast::websocket::close_reason reason() const;

  // Sending half. Each completes once the frame has been handed to the socket.
  boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text);
  boost::asio::awaitable<boost::system::error_code> write_binary(const Bytes& bytes);
  boost::asio::awaitable<boost::system::error_code> pong(const Bytes& payload);
  // Sends a close frame and waits for the peer's answer (or the closing time limit).
  boost::asio::awaitable<void> close();

  // A closing handshake begun by close() takes over reading; a read outstanding at that time
  // ends with operation_aborted, and the reader learns the handshake's outcome here.
  bool close_started() const { return close_started_; }
  boost::asio::awaitable<boost::system::error_code> close_outcome();

 private:
  struct Streams;
  explicit WsConnection(Strand strand);

  Strand strand_;
  std::unique_ptr<Streams> streams_;
  bool close_started_ = false;
  std::optional<boost::system::error_code> close_outcome_;
  boost::asio::steady_timer close_done_;
};

}  // namespace skiffly::bridge::detail
