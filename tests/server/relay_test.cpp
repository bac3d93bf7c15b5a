// The relay through the real server: the hand-over of a relay id, the routing of relay
// packets, and the budget that keeps what the server holds bounded.
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace skiffly::server {
namespace {

using testing::budget_of;
using testing::frame;
using testing::relay_packet;
using testing::relay_pair;
using testing::start_server;
using testing::ws_client;

// A payload whose bytes depend on its number, so a lost, repeated or reordered packet shows.
std::string payload(int number, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((number * 131 + i * 7) & 0xff);
  return bytes;
}

std::string delivered_form(std::string packet) {
  packet[0] = 14;
  return packet;
}

// `bystander` logs in as OTHER001 and calls the relay's caller, which reads the offer.
void call_the_caller(ws_client& bystander, relay_pair& pair) {
  bystander.login("OTHER001");
  bystander.sync("OTHER001");
  bystander.offer("OTHER001", "CALLER01");
  EXPECT_EQ(pair.caller.read_json()["type"], 11);
}

TEST(Relay, the_hand_over_gives_each_end_its_budget_and_packets_pass_both_ways_byte_exact) {
  const auto server = start_server();
  relay_pair pair(server->port(), server_limits{}.relay_window);
  ASSERT_EQ(pair.relay_id.size(), 8u);
  for (int i = 0; i < 3; ++i) {
    const std::string to_listener =
        relay_packet(pair.relay_id, "CALLER01", payload(i, 3 + i * 70000));
    pair.caller.send_binary(to_listener);
    const frame in = pair.listener.read();
    ASSERT_FALSE(in.error) << in.error.message();
    EXPECT_TRUE(in.binary);
    EXPECT_EQ(in.data, delivered_form(to_listener));

    const std::string to_caller = relay_packet("CALLER01", pair.relay_id, payload(i + 10, 17));
    pair.listener.send_binary(to_caller);
    const frame back = pair.caller.read();
    EXPECT_TRUE(back.binary);
    EXPECT_EQ(back.data, delivered_form(to_caller));
  }
}

TEST(Relay, relay_ids_are_fresh_and_kept_for_the_end_they_were_handed_to) {
  const auto server = start_server();
  ws_client listener(server->port());
  listener.login("LISTEN01");
  listener.sync("LISTEN01");
  std::set<std::string> handed_out;
  std::vector<std::unique_ptr<ws_client>> callers;
  for (int i = 0; i < 20; ++i) {
    const std::string caller_id = "CALLER" + std::to_string(10 + i);
    auto& caller = callers.emplace_back(std::make_unique<ws_client>(server->port()));
    caller->login(caller_id);
    caller->offer(caller_id, "LISTEN01");
    EXPECT_EQ(listener.read_json()["callerId"], caller_id);
    caller->send_json({{"type", 5}, {"recipientId", "LISTEN01"}, {"callerId", caller_id}});
    const Json request = listener.read_json();
    EXPECT_EQ(request["callerId"], caller_id);
    const std::string relay_id = request["newRtcSessionId"];
    EXPECT_EQ(relay_id.size(), 8u);
    EXPECT_NE(relay_id, "LISTEN01");
    EXPECT_TRUE(handed_out.insert(relay_id).second) << relay_id << " was handed out twice";
  }
  // A caller that learnt a relay id cannot take it before the listener logs it in.
  const std::string taken = *handed_out.begin();
  ws_client thief(server->port());
  thief.login(taken);
  EXPECT_EQ(thief.read_close().reason, "id " + taken + " is held by another connection");
}

TEST(Relay, packets_pass_only_between_the_two_ends_a_relay_id_was_handed_to) {
  const auto server = start_server();
  relay_pair pair(server->port(), server_limits{}.relay_window);
  // The bystander is even in a call with the caller: still no relay between them.
  ws_client bystander(server->port());
  call_the_caller(bystander, pair);
  struct stray_case {
    const char* name;
    ws_client& from;
    std::string packet;
  };
  const std::vector<stray_case> strays = {
      {"caller to a bystander", pair.caller, relay_packet("OTHER001", "CALLER01", "a")},
      {"caller to the listener's own id", pair.caller, relay_packet("LISTEN01", "CALLER01", "b")},
      {"bystander to the relay id", bystander, relay_packet(pair.relay_id, "OTHER001", "c")},
      {"bystander to the caller", bystander, relay_packet("CALLER01", "OTHER001", "d")},
      {"relay id to a bystander", pair.listener, relay_packet("OTHER001", pair.relay_id, "e")},
      {"listener's own id to the caller", pair.listener, relay_packet("CALLER01", "LISTEN01", "f")},
      {"caller to an id nobody holds", pair.caller, relay_packet("NOBODY01", "CALLER01", "g")},
  };
  for (const auto& c : strays) {
    SCOPED_TRACE(c.name);
    c.from.send_binary(c.packet);
  }
  const std::string for_relay = relay_packet(pair.relay_id, "CALLER01", payload(1, 1000));
  const std::string for_caller = relay_packet("CALLER01", pair.relay_id, payload(2, 1000));
  pair.caller.send_binary(for_relay);
  pair.listener.send_binary(for_caller);
  // Each end's next frame is the genuine packet; the strays reached nobody and were answered
  // with nothing.
  EXPECT_EQ(pair.listener.read().data, delivered_form(for_relay));
  EXPECT_EQ(pair.caller.read().data, delivered_form(for_caller));
  EXPECT_TRUE(bystander.silent_until_sync("OTHER001"));
  EXPECT_TRUE(pair.caller.silent_until_sync("CALLER01"));
  EXPECT_TRUE(pair.listener.silent_until_sync("LISTEN01"));
}

TEST(Relay, a_packet_from_an_id_not_held_is_reported_and_not_forwarded) {
  const auto server = start_server();
  relay_pair pair(server->port(), server_limits{}.relay_window);
  pair.caller.send_binary(relay_packet(pair.relay_id, "LISTEN01", "forged"));
  const Json report = pair.caller.read_json();
  EXPECT_EQ(report["type"], 14);
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["targetId"], "LISTEN01");
  EXPECT_EQ(report["msg"], "sender LISTEN01 is not logged in on this connection");
  const std::string genuine = relay_packet(pair.relay_id, "CALLER01", "genuine");
  pair.caller.send_binary(genuine);
  EXPECT_EQ(pair.listener.read().data, delivered_form(genuine));
}

// The page's sender: spends one budget per packet, waits while it is 0 or less, and takes
// every budget packet as its new count.
TEST(Relay, a_recipient_that_stops_reading_holds_the_sender_to_its_budget_until_it_drains) {
  constexpr std::int32_t kWindow = 4;
  constexpr std::size_t kPayload = 128 * 1024;
  constexpr int kPackets = 200;  // well past what the kernel's socket buffers absorb
  auto limits = testing::test_limits();
  limits.relay_window = kWindow;
  const auto server = start_server(limits);
  relay_pair pair(server->port(), kWindow, 64 * 1024);
  ws_client& sender = pair.listener;
  ws_client& recipient = pair.caller;

  std::atomic<bool> draining = false;
  std::vector<std::string> received;
  std::jthread reader;
  // The recipient starts reading once, and then reads everything.
  const auto drain = [&] {
    draining = true;
    reader = std::jthread([&] {
      for (int i = 0; i < kPackets; ++i) {
        const frame in = recipient.read();
        if (in.error) break;
        received.push_back(in.data);
      }
    });
  };
  std::int64_t budget = kWindow;
  bool stalled = false;
  int sent = 0;
  while (sent < kPackets) {
    if (budget > 0) {
      sender.send_binary(relay_packet("CALLER01", pair.relay_id, payload(sent, kPayload)));
      ++sent;
      --budget;
      continue;
    }
    const frame next = sender.read(std::chrono::seconds(2));
    if (next.error == boost::beast::error::timeout && !draining) {
      // No renewal comes while nothing drains: the server holds at most the window.
      stalled = true;
      EXPECT_LE(server->stats().held_bytes, kWindow * (kPayload + 17));
      drain();
      continue;
    }
    ASSERT_FALSE(next.error) << "the sender was never renewed: " << next.error.message();
    if (const auto renewal = budget_of(next, pair.relay_id)) {
      EXPECT_GT(*renewal, 0);
      budget = *renewal;
    }
  }
  if (!draining) drain();
  reader.join();
  EXPECT_TRUE(stalled) << "the sender never had to wait for the recipient";
  EXPECT_LE(server->stats().peak_held_bytes, kWindow * (kPayload + 17));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(received[i],
              delivered_form(relay_packet("CALLER01", pair.relay_id, payload(i, kPayload))))
        << "packet " << i;
  }
}

TEST(Relay, a_sender_that_ignores_its_budget_is_paused_so_the_server_stays_within_its_bound) {
  constexpr std::int32_t kWindow = 4;
  constexpr std::size_t kPayload = 256 * 1024;
  constexpr int kPackets = 120;
  constexpr std::size_t kBound = 4 * (kPayload + 17);
  auto limits = testing::test_limits();
  limits.relay_window = kWindow;
  limits.relay_per_connection = kBound;
  const auto server = start_server(limits);
  relay_pair pair(server->port(), kWindow, 64 * 1024);

  std::atomic<int> written = 0;
  boost::beast::error_code write_error;
  std::jthread writer([&] {
    for (int i = 0; i < kPackets; ++i) {
      write_error = pair.listener.try_send_binary(
          relay_packet("CALLER01", pair.relay_id, payload(i, kPayload)));
      if (write_error) return;
      ++written;
    }
  });
  // Let the writer run into the pause; the server must stay bounded all the while.
  int last = -1;
  while (written.load() != last) {
    last = written.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_LT(written.load(), kPackets) << "the writer was never held back";
  EXPECT_LE(server->stats().peak_held_bytes, kBound + kPayload + 17);
  for (int i = 0; i < kPackets; ++i) {
    const frame in = pair.caller.read();
    ASSERT_FALSE(in.error) << "packet " << i << ": " << in.error.message()
                           << "; the sender's write " << write_error.message() << " after "
                           << written.load() << "; the server holds " << server->stats().held_bytes;
    ASSERT_EQ(in.data,
              delivered_form(relay_packet("CALLER01", pair.relay_id, payload(i, kPayload))))
        << "packet " << i;
  }
  writer.join();
  EXPECT_EQ(written.load(), kPackets);
  EXPECT_LE(server->stats().peak_held_bytes, kBound + kPayload + 17);
  // A packet counts as delivered when the server's write completes, which can come just after
  // the recipient has read it: wait for the books to settle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server->stats().held_bytes != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->stats().held_bytes, 0u);
}

TEST(Relay, when_one_end_of_a_relay_goes_the_other_end_alone_is_told_with_budget_minus_one) {
  enum class end { relay_id, caller };
  enum class how { connection_closes, logs_out };
  struct case_t {
    const char* name;
    end going;
    how leaving;
  };
  const case_t cases[] = {
      {"the relay id's connection closes", end::relay_id, how::connection_closes},
      {"the relay id is logged out", end::relay_id, how::logs_out},
      {"the caller's connection closes", end::caller, how::connection_closes},
      {"the caller is logged out", end::caller, how::logs_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server();
    relay_pair pair(server->port(), server_limits{}.relay_window);
    // A bystander in a call with the caller, which hears nothing of the relay's end.
    ws_client bystander(server->port());
    call_the_caller(bystander, pair);
    ws_client& going = c.going == end::relay_id ? pair.listener : pair.caller;
    ws_client& staying = c.going == end::relay_id ? pair.caller : pair.listener;
    const std::string going_id = c.going == end::relay_id ? pair.relay_id : "CALLER01";
    const std::string staying_id = c.going == end::relay_id ? "CALLER01" : pair.relay_id;
    const std::string staying_login = c.going == end::relay_id ? "CALLER01" : "LISTEN01";
    if (c.leaving == how::logs_out) {
      going.logout(going_id);
    } else {
      going.shut_down();
    }
    EXPECT_EQ(budget_of(staying.read(), staying_id), -1);
    EXPECT_TRUE(staying.silent_until_sync(staying_login));
    EXPECT_TRUE(bystander.silent_until_sync("OTHER001"));
  }
}

}  // namespace
}  // namespace skiffly::server
