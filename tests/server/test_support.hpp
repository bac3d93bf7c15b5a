// Test helpers: the real server in-process on an ephemeral loopback port, and a blocking
// WebSocket client whose every wait has a limit, so a missing message fails instead of hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "server.hpp"

namespace skiffly::server::testing {

// The server's test limits: the defaults, but calls are not rate-limited unless a test says so.
inline server_limits test_limits() {
  server_limits limits;
  limits.calls_per_minute = 100000;
  return limits;
}

inline std::unique_ptr<server> start_server(server_limits limits = test_limits(),
                                            std::optional<std::filesystem::path> page = {}) {
  log::sink_from_environment();  // SKIFFLY_LOG=debug shows the server's lines
  server_options options;
  options.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
  options.limits = limits;
  options.share_page = std::move(page);
  auto started = server::start(options, 2);
  if (!started) throw std::runtime_error(started.error().text);
  return std::move(started.value());
}

struct frame {
  boost::beast::error_code error;  // set when the read failed (closed, timed out)
  bool binary = false;
  std::string data;

  Json json() const { return Json::parse(data); }
};

class ws_client {
 public:
  // `from` is the loopback address to connect from (any of 127.0.0.0/8).
  explicit ws_client(unsigned short port, int receive_buffer = 0,
                     const std::string& from = "127.0.0.1")
      : ws_(ioc_) {
    auto& socket = boost::beast::get_lowest_layer(ws_).socket();
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address(from), 0});
    if (receive_buffer > 0) {
      socket.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    }
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }

  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void send_json(const Json& json) { send_text(json.dump()); }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }
  // The write as an error rather than an exception, for a server that may have closed.
  boost::beast::error_code try_send_text(const std::string& text) {
    boost::beast::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return ec;
  }
  boost::beast::error_code try_send_binary(const std::string& bytes) {
    boost::beast::error_code ec;
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes), ec);
    return ec;
  }

  // Ends the connection under a write blocked on another thread: the one call that may come
  // from a thread other than the one writing, since it touches only the kernel's socket.
  void shut_down() {
    ::shutdown(boost::beast::get_lowest_layer(ws_).socket().native_handle(), SHUT_RDWR);
  }

  // The next frame, or a timeout error after `limit`. A read that timed out stays pending
  // (cancelling it would break the stream) and the next call goes on waiting for it.
  frame read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!pending_) {
      pending_ = std::make_shared<pending_read>();
      ws_.async_read(pending_->buffer, [read = pending_](boost::beast::error_code ec, std::size_t) {
        read->error = ec;
        read->done = true;
      });
    }
    ioc_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pending_->done && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_until(deadline);
    }
    frame result;
    if (!pending_->done) {
      result.error = boost::beast::error::timeout;
      return result;
    }
    result.error = pending_->error;
    result.binary = ws_.got_binary();
    result.data = boost::beast::buffers_to_string(pending_->buffer.data());
    pending_.reset();
    return result;
  }

  // The next frame as JSON; fails the test if it is not a text frame.
  Json read_json() {
    const frame next = read();
    EXPECT_FALSE(next.error) << next.error.message();
    EXPECT_FALSE(next.binary);
    if (next.error || next.binary) return Json();
    return next.json();
  }

  struct close_frame {
    std::uint16_t code = 0;
    std::string reason;
  };

  // Reads until the server closes; the close frame's code and reason.
  close_frame read_close() {
    for (int i = 0; i < 100; ++i) {
      const frame next = read();
      if (next.error == boost::beast::websocket::error::closed) {
        return {ws_.reason().code, std::string(ws_.reason().reason.c_str())};
      }
      if (next.error) {
        ADD_FAILURE() << "expected a close frame, got " << next.error.message();
        return {};
      }
    }
    ADD_FAILURE() << "the server never closed";
    return {};
  }

  // One fragment of a binary message, not its last: the message stays unfinished.
  void send_fragment(const std::string& bytes) {
    ws_.binary(true);
    ws_.write_some(false, boost::asio::buffer(bytes));
  }

  void login(const std::string& id) { send_json({{"type", 0}, {"id", id}}); }
  void logout(const std::string& id) { send_json({{"type", -1}, {"sessionId", id}}); }

  // Opens a call from `from` (held here) to `to`, as a recipient's offer does.
  void offer(const std::string& from, const std::string& to) {
    send_json({{"type", 1},
               {"offer", {{"type", "offer"}, {"sdp", "v=0\r\n"}}},
               {"recipientId", to},
               {"callerId", from}});
  }

  // Whether nothing but the sync echo comes back: what the server sends for a message that
  // is dropped.
  bool silent_until_sync(const std::string& id) {
    send_json({{"type", 7}, {"callerId", id}, {"recipientId", id}});
    const frame next = read();
    if (next.error || next.binary) return false;
    const Json echo = next.json();
    return echo["type"] == 17 && echo["targetId"] == id && !echo.contains("success");
  }

  // Waits until the server has handled everything this client sent before: a message from
  // `id` (held by this client) to itself comes back only after all of it.
  void sync(const std::string& id) {
    send_json({{"type", 7}, {"callerId", id}, {"recipientId", id}});
    const Json echo = read_json();
    EXPECT_EQ(echo["type"], 17);
    EXPECT_EQ(echo["targetId"], id);
  }

 private:
  struct pending_read {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code error;
    bool done = false;
  };

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::shared_ptr<pending_read> pending_;
};

// A relay packet as the page builds it: type 4, recipient, sender, payload.
inline std::string relay_packet(const std::string& recipient, const std::string& sender,
                                const std::string& payload) {
  return std::string(1, '\x04') + recipient + sender + payload;
}

// The budget carried by a PACKET_BUDGET packet for `id`, or nothing if it is not one.
inline std::optional<std::int32_t> budget_of(const frame& packet, const std::string& id) {
  if (!packet.binary || packet.data.size() < 21 || packet.data[0] != 99 ||
      packet.data.substr(1, 8) != id) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(packet.data[17 + i]);
  return static_cast<std::int32_t>(value);
}

// The two ends after the relay hand-over, each on the server at its port (one server, or two
// instances of a cluster): the listener holds its id and the relay id it was handed; the
// caller holds its own id. Each has read its opening budget.
struct relay_pair {
  ws_client listener;
  ws_client caller;
  std::string relay_id;

  relay_pair(unsigned short port, std::int32_t window, int caller_receive_buffer = 0)
      : relay_pair(port, port, window, caller_receive_buffer) {}

  relay_pair(unsigned short listener_port, unsigned short caller_port, std::int32_t window,
             int caller_receive_buffer = 0)
      : listener(listener_port), caller(caller_port, caller_receive_buffer) {
    listener.login("LISTEN01");
    caller.login("CALLER01");
    listener.sync("LISTEN01");
    caller.sync("CALLER01");
    caller.offer("CALLER01", "LISTEN01");
    const Json offer = listener.read_json();
    EXPECT_EQ(offer["type"], 11);
    EXPECT_EQ(offer["targetId"], "LISTEN01");
    EXPECT_EQ(offer["callerId"], "CALLER01");
    caller.send_json({{"type", 5}, {"recipientId", "LISTEN01"}, {"callerId", "CALLER01"}});
    const Json request = listener.read_json();
    EXPECT_EQ(request["type"], 15);
    EXPECT_EQ(request["callerId"], "CALLER01");
    relay_id = request["newRtcSessionId"].get<std::string>();
    listener.login(relay_id);
    listener.send_json(
        {{"type", 6}, {"callerId", relay_id}, {"recipientId", "CALLER01"}, {"success", true}});
    EXPECT_EQ(budget_of(listener.read(), relay_id), window);
    const Json reply = caller.read_json();
    EXPECT_EQ(reply["type"], 16);
    EXPECT_EQ(reply["callerId"], relay_id);
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(budget_of(caller.read(), "CALLER01"), window);
  }
};

}  // namespace skiffly::server::testing
