// One client's WebSocket connection: reads its messages and hands them to the router, and
// writes what others send it from one queue with one write in flight.
//
// Every byte it holds is counted: its read buffer beyond a small base against the server's
// read memory; each queued frame against this connection's queue and the server's total of
// its kind; each relay packet it sent, until written or dropped, against its own relay bound
// and the server's. A sender over a shared bound stops being read until the bytes drain; a
// sender whose message would overflow its recipient's queue is closed, not the recipient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "connection_table.hpp"
#include "endpoint.hpp"
#include "memory_gate.hpp"
#include "signal_message.hpp"

namespace skiffly::server {

class shared_state;
class router;

class websocket_session final : public endpoint,
                                public std::enable_shared_from_this<websocket_session> {
 public:
  // What a connection's read buffer may keep between messages, outside the read memory.
  static constexpr std::size_t kReadBase = 16 * 1024;

  websocket_session(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<shared_state> state,
                    connection_slot slot);
  ~websocket_session() override;

  // Accepts the upgrade request already read by the HTTP session.
  void run(const boost::beast::http::request<boost::beast::http::string_body>& request);

  // endpoint: what the router hands this connection.
  std::weak_ptr<endpoint> weak() override { return weak_from_this(); }
  bool deliver_text(std::string text) override;
  bool deliver_relay(relay_bytes packet, std::vector<gate_charge> charges,
                     std::unique_ptr<relay_ticket> ticket) override;
  void notify(bool binary, std::string bytes) override;
  void drop(std::string why) override;
  bool take_call() override { return slot_.take_call(); }

 private:
  struct outgoing {
    bool binary = false;
    std::string bytes;
    std::vector<gate_charge> charges;
    std::unique_ptr<relay_ticket> ticket;
    // A relay packet, written from where `owner` keeps it.
    std::shared_ptr<const void> owner;
    std::string_view view;

    boost::asio::const_buffer data() const;
  };

  void on_accept(boost::beast::error_code ec);
  void do_read();
  void on_read(boost::beast::error_code ec, std::size_t bytes);
  void on_text(std::string_view text);
  void on_binary();
  void forward(const signal_message& message);
  // In a cluster: a fresh login waits, unread, until its id is known to be this instance's.
  void claim(const std::string& id);
  void on_claimed(const std::string& id, const std::string& refusal);
  void report_failure(int type, const std::string& sender_id, const std::string& msg);
  // The read buffer's bytes as a packet of their own size; the buffer starts afresh.
  relay_bytes take_packet();
  // Drops the read buffer's contents, and its memory once it is past the base.
  void reset_buffer();
  // Stops reading until `gate` opens; `why` goes to the log.
  void pause_until(const std::shared_ptr<memory_gate>& gate, const char* why);
  void enqueue(outgoing message);
  void do_write();
  void on_write(boost::beast::error_code ec, std::size_t bytes);
  void arm_write_deadline();
  // Ends the connection at once, without a closing handshake (the peer is not reading).
  void cut(const std::string& why);
  void refuse(boost::beast::websocket::close_code code, std::string reason);
  void fail(boost::beast::error_code ec, const char* what);

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  const std::shared_ptr<shared_state> state_;
  router& router_;
  connection_slot slot_;
  // This connection's queue, by kind, and the relay bytes it sent that the server holds.
  const std::shared_ptr<memory_gate> signal_queue_;
  const std::shared_ptr<memory_gate> relay_queue_;
  const std::shared_ptr<memory_gate> relay_sent_;

  boost::beast::flat_buffer buffer_;
  gate_charge read_charge_;  // buffer_'s capacity, once past the base
  boost::asio::steady_timer message_timer_;
  bool message_timer_armed_ = false;

  std::deque<outgoing> queue_;
  boost::asio::steady_timer write_timer_;
  std::uint64_t write_seq_ = 0;
  bool writing_ = false;
  bool close_pending_ = false;

  bool paused_ = false;
  std::uint64_t pause_seq_ = 0;
  std::shared_ptr<websocket_session> paused_self_;  // no read pending keeps nothing alive
  bool closing_ = false;
};

}  // namespace skiffly::server
