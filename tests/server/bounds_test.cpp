// The server's bounds against clients that do not play by the protocol: memory per connection
// and in total, the flooding sender closed rather than its victim, writes and large messages
// that must make progress, read buffers that shrink back, and the caps on connections.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "test_support.hpp"
#include "websocket_session.hpp"

namespace skiffly::server {
namespace {

using testing::budget_of;
using testing::frame;
using testing::relay_packet;
using testing::start_server;
using testing::test_limits;
using testing::ws_client;
namespace websocket = boost::beast::websocket;

constexpr std::size_t kPayload = 256 * 1024;
constexpr std::size_t kPacket = kPayload + 17;

// A listener connection that accepts relays from `caller_ids` (all on the caller connection):
// one relay id per caller id, each logged in on the listener's connection.
struct relays {
  ws_client listener;
  ws_client caller;
  std::vector<std::string> relay_ids;

  relays(unsigned short port, const std::vector<std::string>& caller_ids, int listener_buffer = 0,
         int caller_buffer = 0)
      : listener(port, listener_buffer), caller(port, caller_buffer) {
    listener.login("LISTEN01");
    listener.sync("LISTEN01");
    for (const auto& id : caller_ids) {
      caller.login(id);
      caller.offer(id, "LISTEN01");
      EXPECT_EQ(listener.read_json()["type"], 11);
      caller.send_json({{"type", 5}, {"recipientId", "LISTEN01"}, {"callerId", id}});
      const std::string relay_id = listener.read_json()["newRtcSessionId"];
      listener.login(relay_id);
      listener.send_json(
          {{"type", 6}, {"callerId", relay_id}, {"recipientId", id}, {"success", true}});
      EXPECT_TRUE(budget_of(listener.read(), relay_id));
      EXPECT_EQ(caller.read_json()["type"], 16);
      EXPECT_TRUE(budget_of(caller.read(), id));
      relay_ids.push_back(relay_id);
    }
  }
};

// Waits until `done` holds, for at most `limit` (so a fault fails instead of hanging).
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Writes `packets` from the callers round-robin until done or the connection fails.
std::jthread flood(ws_client& from, std::vector<std::pair<std::string, std::string>> routes,
                   int packets, std::atomic<int>& written) {
  return std::jthread([&from, routes = std::move(routes), packets, &written] {
    for (int i = 0; i < packets; ++i) {
      const auto& [recipient, sender] = routes[i % routes.size()];
      if (from.try_send_binary(relay_packet(recipient, sender, std::string(kPayload, 'x')))) {
        return;
      }
      ++written;
    }
  });
}

TEST(Bounds, several_sender_ids_on_one_connection_share_its_relay_bound) {
  auto limits = test_limits();
  limits.relay_window = 4096;  // the budget does not hold them back: the byte bound must
  limits.relay_per_connection = 2 * 1024 * 1024;
  const auto server = start_server(limits);
  // The listener does not read: everything sent to its relay ids stays in the server.
  relays r(server->port(), {"CALLER01", "CALLER02", "CALLER03", "CALLER04"}, 64 * 1024);
  std::vector<std::pair<std::string, std::string>> routes;
  for (int i = 0; i < 4; ++i)
    routes.emplace_back(r.relay_ids[i], "CALLER0" + std::to_string(i + 1));
  std::atomic<int> written = 0;
  auto writer = flood(r.caller, routes, 200, written);
  int last = -1;
  while (written.load() != last) {
    last = written.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_LT(written.load(), 200) << "the sender was never held back";
  EXPECT_LE(server->stats().peak_held_bytes, limits.relay_per_connection + kPacket);
  // The writer is held in a write: end it there, and let it go before the client it writes on.
  r.caller.shut_down();
  writer.join();
}

TEST(Bounds, logging_out_and_in_again_keeps_the_flow_of_packets_still_held) {
  constexpr std::int32_t kWindow = 4;
  auto limits = test_limits();
  limits.relay_window = kWindow;
  const auto server = start_server(limits);
  relays r(server->port(), {"CALLER01"}, 64 * 1024);
  // The listener does not read: past what the sockets absorb, the packets stay held.
  constexpr int kPackets = 48;
  for (int i = 0; i < kPackets; ++i) {
    r.caller.send_binary(relay_packet(r.relay_ids[0], "CALLER01", std::string(kPayload, 'a')));
  }
  ASSERT_TRUE(eventually([&] { return server->stats().held_bytes > 0; }));
  while (!r.caller.read(std::chrono::milliseconds(500)).error) {
  }
  const std::size_t held = server->stats().held_bytes;
  r.caller.logout("CALLER01");
  r.caller.login("CALLER01");
  r.caller.send_binary(relay_packet(r.relay_ids[0], "CALLER01", std::string(kPayload, 'b')));
  // A fresh flow would grant a new budget at once; the kept one grants nothing until the
  // held packets are delivered.
  EXPECT_EQ(r.caller.read(std::chrono::seconds(2)).error, boost::beast::error::timeout);
  EXPECT_GE(server->stats().held_bytes, held);
  for (int i = 0; i <= kPackets; ++i) {
    const frame in = r.listener.read();
    ASSERT_FALSE(in.error) << in.error.message();
    if (!in.binary || in.data[0] != 14) --i;  // what the listener gets besides the packets
  }
  const frame renewal = r.caller.read();
  EXPECT_TRUE(budget_of(renewal, "CALLER01")) << "the re-logged-in id gets its renewal";
}

TEST(Bounds, a_flooding_sender_is_closed_and_its_victim_keeps_its_connection) {
  struct flood_case {
    const char* name;
    bool relay;
    std::string reason;
  };
  const std::vector<flood_case> cases = {
      {"relay packets", true, "relay packets to CALLER01 overflow its connection's queue"},
      {"signalling messages", false, "messages to CALLER01 overflow its connection's queue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = test_limits();
    limits.relay_window = 4096;
    limits.relay_queue = 2 * 1024 * 1024;  // below the sender's own bound: it overflows first
    limits.signal_queue = 256 * 1024;
    limits.write_timeout = std::chrono::seconds(120);  // the victim only pauses its reading
    const auto server = start_server(limits);
    // The victim is the caller, which stops reading; the listener floods it.
    relays r(server->port(), {"CALLER01"}, 0, 64 * 1024);
    const std::string relay_id = r.relay_ids[0];
    std::vector<std::string> closings;
    std::mutex closings_mutex;
    log::set_sink([&](log::Level, std::string_view line) {
      std::lock_guard lock(closings_mutex);
      if (line.starts_with("[server] closing a connection: "))
        closings.emplace_back(line.substr(31));
    });
    for (int i = 0; i < 400; ++i) {
      boost::beast::error_code ec;
      if (c.relay) {
        ec = r.listener.try_send_binary(
            relay_packet("CALLER01", relay_id, std::string(kPayload, 'f')));
      } else {
        const Json candidate = {{"candidate", std::string(60 * 1024, 'c')}};
        ec = r.listener.try_send_text(Json{
            {"type", 3},
            {"callerId", "LISTEN01"},
            {"candidate", candidate},
            {"recipientId", "CALLER01"}}.dump());
      }
      if (ec) break;
    }
    // The sender reads its close; then it is gone, and the victim is not.
    for (int i = 0; i < 100 && !r.listener.read(std::chrono::seconds(5)).error; ++i) {
    }
    EXPECT_TRUE(eventually([&] { return server->connections() == 1; }));
    log::set_sink(nullptr);
    EXPECT_EQ(closings, std::vector<std::string>{c.reason});
    // The victim reads what was queued for it and still has a working connection.
    int frames = 0;
    for (frame f = r.caller.read(std::chrono::seconds(3)); !f.error;
         f = r.caller.read(std::chrono::seconds(3))) {
      ++frames;
    }
    EXPECT_GT(frames, 0);
    EXPECT_TRUE(r.caller.silent_until_sync("CALLER01"));
    EXPECT_TRUE(eventually([&] { return server->stats().held_bytes == 0; }));
  }
}

TEST(Bounds,
     a_recipient_that_stops_reading_is_closed_within_the_write_timeout_and_its_memory_returned) {
  auto limits = test_limits();
  limits.write_timeout = std::chrono::seconds(2);
  limits.relay_window = 4096;
  const auto server = start_server(limits);
  relays r(server->port(), {"CALLER01"}, 0, 32 * 1024);
  // The caller stops reading but keeps its keepalives coming.
  std::atomic<bool> stop = false;
  std::jthread keepalive([&] {
    while (!stop && !r.caller.try_send_text(".")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::atomic<int> written = 0;
  auto writer = flood(r.listener, {{"CALLER01", r.relay_ids[0]}}, 60, written);
  // The listener is paused at its bound or finishes; either way the caller's writes stall.
  EXPECT_TRUE(eventually([&] { return server->connections() == 1; }))
      << "the stalled recipient was never closed";
  stop = true;
  EXPECT_TRUE(eventually([&] { return server->stats().held_bytes == 0; }))
      << "its queue still holds " << server->stats().held_bytes;
  EXPECT_GT(server->stats().peak_held_bytes, 0u);
  writer.join();
}

TEST(Bounds, read_buffers_shrink_back_after_large_messages_and_share_one_bound) {
  auto limits = test_limits();
  limits.read_memory = 2 * 1024 * 1024;
  const auto server = start_server(limits);
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<ws_client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<ws_client>(server->port()));
    clients.back()->login("CLIENT0" + std::to_string(i));
  }
  // Each sends a 1 MiB packet at once; they take turns within the read memory, and each is
  // answered (its sender id is not held here, so it gets a failure report).
  std::vector<std::jthread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      (void)clients[i]->try_send_binary(
          relay_packet("NOBODY01", "NOTHELD" + std::to_string(i), std::string(1024 * 1024, 'm')));
    });
  }
  senders.clear();
  for (int i = 0; i < kClients; ++i) {
    const Json report = clients[i]->read_json();
    EXPECT_EQ(report["msg"],
              "sender NOTHELD" + std::to_string(i) + " is not logged in on this connection");
  }
  EXPECT_LE(server->read_memory().peak_held_bytes,
            limits.read_memory + 2 * limits.binary_max + websocket_session::kReadBase);
  EXPECT_TRUE(eventually([&] { return server->read_memory().held_bytes == 0; }));
}

TEST(Bounds, a_large_message_that_does_not_arrive_within_the_read_timeout_ends_its_connection) {
  auto limits = test_limits();
  limits.read_timeout = std::chrono::seconds(1);
  const auto server = start_server(limits);
  ws_client slow(server->port());
  slow.send_fragment(std::string(100 * 1024, 's'));
  const frame next = slow.read(std::chrono::seconds(20));
  EXPECT_TRUE(next.error) << "the connection stayed open";
  EXPECT_NE(next.error, boost::beast::error::timeout);
  EXPECT_TRUE(eventually([&] { return server->read_memory().held_bytes == 0; }));
}

TEST(Bounds, connections_beyond_the_caps_are_refused_at_once) {
  auto limits = test_limits();
  limits.max_connections = 5;
  limits.max_connections_per_address = 3;
  const auto server = start_server(limits);
  struct connect_case {
    const char* from;
    bool admitted;
  };
  const std::vector<connect_case> cases = {
      {"127.0.0.1", true},  {"127.0.0.1", true}, {"127.0.0.1", true},
      {"127.0.0.1", false},                                             // the address's cap
      {"127.0.0.2", true},  {"127.0.0.3", true}, {"127.0.0.4", false},  // the total cap
  };
  std::vector<std::unique_ptr<ws_client>> open;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    bool admitted = true;
    try {
      open.push_back(std::make_unique<ws_client>(server->port(), 0, c.from));
    } catch (const boost::system::system_error&) {
      admitted = false;
    }
    EXPECT_EQ(admitted, c.admitted);
  }
  // A place comes free when a connection ends.
  open.erase(open.begin());
  EXPECT_TRUE(eventually([&] { return server->connections() == 4; }));
  EXPECT_NO_THROW(ws_client(server->port(), 0, "127.0.0.1"));
}

TEST(Bounds, out_of_descriptors_the_listener_waits_and_then_accepts) {
  std::atomic<int> accept_lines = 0;
  log::set_sink([&](log::Level, std::string_view line) {
    if (line.starts_with("[server] accept:")) ++accept_lines;
  });
  const auto server = start_server();
  // The client's socket exists before the descriptors run out.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket client(ioc);
  client.open(boost::asio::ip::tcp::v4());
  std::vector<int> filler;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.push_back(fd);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int lines_while_out = accept_lines.load();
  for (int fd : filler) ::close(fd);
  // The pending connection is taken once descriptors are back: it gets an HTTP answer.
  const std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(client, boost::asio::buffer(request));
  char reply[12] = {};
  boost::asio::read(client, boost::asio::buffer(reply));
  log::set_sink(nullptr);
  EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 404");
  // One line for the first failure; the rest were left out (the old listener logged
  // thousands a second here).
  EXPECT_GE(lines_while_out, 1);
  EXPECT_LE(lines_while_out, 2);
  EXPECT_FALSE(filler.empty());
}

}  // namespace
}  // namespace skiffly::server
