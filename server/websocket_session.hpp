// One client's WebSocket connection: logs ids in and out, forwards signalling messages and
// relay packets, and writes what others send it from one queue with one write in flight.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "relay_flow.hpp"
#include "signal_message.hpp"

namespace skiffly::server {

class shared_state;

class websocket_session : public std::enable_shared_from_this<websocket_session> {
 public:
  websocket_session(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<shared_state> state);
  ~websocket_session();

  // Accepts the upgrade request already read by the HTTP session.
  void run(boost::beast::http::request<boost::beast::http::string_body> request);

  // Thread-safe: each queues one frame for this client.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_relay(boost::beast::flat_buffer packet, std::unique_ptr<relay_ticket> ticket);
  // Called by a relay flow once what this client sent has drained below its bound.
  void resume_reading();

 private:
  struct outgoing {
    bool binary = false;
    std::string bytes;
    boost::beast::flat_buffer packet;
    std::unique_ptr<relay_ticket> ticket;

    boost::asio::const_buffer data() const;
  };

  void on_accept(boost::beast::error_code ec);
  void do_read();
  void on_read(boost::beast::error_code ec, std::size_t bytes);
  // Each returns whether reading goes on.
  bool on_text(std::string_view text);
  bool on_binary();
  void forward(const signal_message& message);
  void report_failure(int type, const std::string& sender_id, std::string msg);
  void enqueue(outgoing message);
  void do_write();
  void on_write(boost::beast::error_code ec, std::size_t bytes);
  void refuse(boost::beast::websocket::close_code code, std::string reason);
  void fail(boost::beast::error_code ec, const char* what);

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::shared_ptr<shared_state> state_;
  boost::beast::flat_buffer buffer_;
  std::deque<outgoing> queue_;
  std::size_t queued_bytes_ = 0;  // signalling and budget bytes in queue_
  bool reading_paused_ = false;
  std::shared_ptr<websocket_session> paused_self_;
  bool closing_ = false;
};

}  // namespace skiffly::server
