// Instances of the real server joined by a real nats-server on loopback: a share whose two ends
// are on different instances, ids nobody holds, an instance or the NATS server going away, and
// an id moving from one instance to another.
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "nats_support.hpp"

namespace skiffly::server {
namespace {

using testing::budget_of;
using testing::frame;
using testing::instance_process;
using testing::nats_server;
using testing::relay_packet;
using testing::relay_pair;
using testing::start_instance;
using testing::wait_for;
using testing::ws_client;

std::string payload(int number, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((static_cast<std::size_t>(number) * 131 + i * 7) & 0xff);
  }
  return bytes;
}

std::string digest(const std::string& bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return {reinterpret_cast<const char*>(out), sizeof out};
}

// A recipient's offer, and the sender's answer and candidates, across instances.
void open_call(ws_client& caller, const std::string& caller_id, ws_client& callee,
               const std::string& callee_id) {
  caller.offer(caller_id, callee_id);
  const Json offer = callee.read_json();
  EXPECT_EQ(offer["type"], 11);
  EXPECT_EQ(offer["targetId"], callee_id);
  EXPECT_EQ(offer["callerId"], caller_id);
}

// Sends `count` packets from `sender` (id `from`) to `to` within the budgets the server grants,
// while another thread reads them at the other end; the digest of what was sent.
std::string send_within_budget(ws_client& sender, const std::string& from, const std::string& to,
                               int count, std::size_t size, std::int32_t window) {
  std::string all;
  std::int32_t budget = window;
  for (int i = 0; i < count; ++i) {
    while (budget == 0) {
      const frame next = sender.read();
      if (next.error) {
        ADD_FAILURE() << "waiting for a budget: " << next.error.message();
        return {};
      }
      if (const auto granted = budget_of(next, from)) budget = *granted;
    }
    const std::string body = payload(i, size);
    sender.send_binary(relay_packet(to, from, body));
    all += body;
    --budget;
  }
  return digest(all);
}

// Reads `end`'s frames until its relay ends, within `limit` in all: the budget for `id` that
// ended it (the relay's end is a negative one; renewals of its own budget may come first).
std::optional<std::int32_t> relay_end(ws_client& end, const std::string& id,
                                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const frame next = end.read(std::max(left, std::chrono::milliseconds(1)));
    if (next.error) {
      ADD_FAILURE() << "waiting for the end of " << id << "'s relay: " << next.error.message();
      return std::nullopt;
    }
    if (const auto budget = budget_of(next, id); budget && *budget < 0) return budget;
  }
}

std::string receive(ws_client& recipient, int count, std::size_t size) {
  std::string all;
  for (int i = 0; i < count; ++i) {
    const frame in = recipient.read(std::chrono::seconds(60));
    // Renewals of this end's own budget may come between the packets.
    if (!in.error && in.binary && in.data.size() == 21 && in.data[0] == 99) {
      --i;
      continue;
    }
    if (in.error || !in.binary || in.data.size() != 17 + size || in.data[0] != 14) {
      ADD_FAILURE() << "packet " << i << ": " << in.error.message() << " " << in.data.size();
      return {};
    }
    all += in.data.substr(17);
  }
  return digest(all);
}

TEST(Cluster, signalling_passes_between_ends_on_different_instances_as_it_does_on_one) {
  nats_server nats;
  const auto a = start_instance(nats);
  const auto b = start_instance(nats);
  ws_client host(a->port());
  ws_client recipient(b->port());
  host.login("HOSTID01");
  recipient.login("RECIPI01");
  host.sync("HOSTID01");
  recipient.sync("RECIPI01");

  const Json offer_body = {{"type", 1},
                           {"offer", {{"type", "offer"}, {"sdp", "v=0\r\no=- 1 2 IN IP4 0\r\n"}}},
                           {"recipientId", "HOSTID01"},
                           {"callerId", "RECIPI01"}};
  recipient.send_json(offer_body);
  Json expected = offer_body;
  expected["type"] = 11;
  expected["targetId"] = "HOSTID01";
  EXPECT_EQ(host.read_json(), expected);

  const Json answer = {{"type", 2},
                       {"answer", {{"type", "answer"}, {"sdp", "v=0\r\n"}}},
                       {"recipientId", "RECIPI01"},
                       {"sessionId", "HOSTID01"}};
  host.send_json(answer);
  expected = answer;
  expected["type"] = 12;
  expected["targetId"] = "RECIPI01";
  EXPECT_EQ(recipient.read_json(), expected);

  for (int i = 0; i < 3; ++i) {
    const Json candidate = {{"type", 3},
                            {"candidate", {{"candidate", "c" + std::to_string(i)}}},
                            {"recipientId", "RECIPI01"},
                            {"callerId", "HOSTID01"}};
    host.send_json(candidate);
    const Json in = recipient.read_json();
    EXPECT_EQ(in["type"], 13);
    EXPECT_EQ(in["candidate"], candidate["candidate"]);
  }

  // A third party on the recipient's instance, never in a call with the host: dropped, as a
  // message outside a call is on one instance.
  ws_client stranger(b->port());
  stranger.login("STRANGE1");
  stranger.sync("STRANGE1");
  stranger.send_json({{"type", 3},
                      {"candidate", {{"candidate", "x"}}},
                      {"recipientId", "HOSTID01"},
                      {"callerId", "STRANGE1"}});
  EXPECT_TRUE(host.silent_until_sync("HOSTID01"));
}

TEST(Cluster, ids_nobody_holds_are_answered_as_on_one_instance) {
  nats_server nats;
  const auto a = start_instance(nats);
  const auto b = start_instance(nats);
  ws_client host(b->port());
  host.login("HOSTID01");
  host.sync("HOSTID01");
  ws_client caller(a->port());
  caller.login("CALLER01");
  caller.sync("CALLER01");

  // An offer to an id held nowhere and one to a live id on the other instance: the caller sees
  // the same silence for both (the live one's holder sees the offer).
  caller.offer("CALLER01", "NOBODY01");
  EXPECT_TRUE(caller.silent_until_sync("CALLER01"));
  caller.offer("CALLER01", "HOSTID01");
  EXPECT_EQ(host.read_json()["type"], 11);
  EXPECT_TRUE(caller.silent_until_sync("CALLER01"));

  // A relay packet for an id held nowhere: its sender's instance cannot tell that from one
  // held elsewhere, so the sender gets its opening budget as for any relay id (the window less
  // the packet held); then silence, and the memory the packet took comes back.
  caller.send_binary(relay_packet("NOBODY01", "CALLER01", payload(1, 1000)));
  EXPECT_EQ(budget_of(caller.read(), "CALLER01"), server_limits{}.relay_window - 1);
  EXPECT_TRUE(caller.silent_until_sync("CALLER01"));
  EXPECT_TRUE(wait_for([&] { return a->unreported_packets() == 0 && a->stats().held_bytes == 0; }));

  // A sender naming an id it does not hold is still told so.
  caller.send_json(
      {{"type", 3}, {"candidate", {}}, {"recipientId", "HOSTID01"}, {"callerId", "HOSTID01"}});
  const Json report = caller.read_json();
  EXPECT_EQ(report["type"], 13);
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["msg"], "sender HOSTID01 is not logged in on this connection");
}

TEST(Cluster, a_relay_across_instances_passes_every_byte_both_ways_within_the_budget) {
  nats_server nats;
  server_limits limits = testing::test_limits();
  limits.relay_window = 8;
  const auto a = start_instance(nats, limits);
  const auto b = start_instance(nats, limits);
  relay_pair pair(a->port(), b->port(), limits.relay_window);

  constexpr int kCount = 100;
  constexpr std::size_t kSize = std::size_t{100} * 1024;
  std::string received;
  std::thread reader([&] { received = receive(pair.caller, kCount, kSize); });
  const std::string sent = send_within_budget(pair.listener, pair.relay_id, "CALLER01", kCount,
                                              kSize, limits.relay_window);
  reader.join();
  EXPECT_EQ(sent, received);
  // What the server held stayed within the budget: the window's packets at most, on the
  // sending instance.
  EXPECT_LE(a->stats().peak_held_bytes, limits.relay_window * (kSize + 17));
  EXPECT_GT(a->stats().peak_held_bytes, 0u);

  std::thread back_reader([&] { received = receive(pair.listener, 20, 5000); });
  const std::string sent_back =
      send_within_budget(pair.caller, "CALLER01", pair.relay_id, 20, 5000, limits.relay_window);
  back_reader.join();
  EXPECT_EQ(sent_back, received);
  EXPECT_TRUE(wait_for([&] {
    return a->stats().held_bytes == 0 && b->stats().held_bytes == 0 &&
           a->unreported_packets() == 0 && b->unreported_packets() == 0;
  }));
}

TEST(Cluster, an_instance_killed_mid_relay_ends_its_peers_relays_and_gives_their_memory_back) {
  nats_server nats;
  const auto a = start_instance(nats);
  instance_process b(nats);
  relay_pair pair(a->port(), b.port, server_limits{}.relay_window, 4096);

  // The caller reads nothing: the packets wait in its instance's queue, their charges here.
  constexpr std::size_t kSize = std::size_t{256} * 1024;
  for (int i = 0; i < 40; ++i) {
    pair.listener.send_binary(relay_packet("CALLER01", pair.relay_id, payload(i, kSize)));
  }
  EXPECT_TRUE(wait_for([&] { return a->stats().held_bytes > 8 * kSize; }));
  EXPECT_GT(a->unreported_packets(), 8u);
  b.process->kill(SIGKILL);

  // The caller's connection ends with its instance; the sender learns that its relay is over,
  // its messages to the caller meet silence, and what the survivor held for the dead instance
  // is given back.
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i)
    closed = bool(pair.caller.read(std::chrono::seconds(30)).error);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_for([&] { return a->unreported_packets() == 0; }));
  EXPECT_TRUE(wait_for([&] { return a->stats().held_bytes == 0; }));
  EXPECT_EQ(relay_end(pair.listener, pair.relay_id), -1);
  pair.listener.send_json(
      {{"type", 3}, {"candidate", {}}, {"recipientId", "CALLER01"}, {"callerId", "LISTEN01"}});
  EXPECT_TRUE(pair.listener.silent_until_sync("LISTEN01"));
}

TEST(Cluster, when_one_end_of_a_relay_across_instances_goes_the_other_end_is_told_minus_one) {
  // The going end's connection closes (its instance tells the other), or its instance is
  // killed and says nothing: the survivor finds it silent for dead_after (1.5 s here) and ends
  // the relays whose other end it held.
  struct going_case {
    const char* what;
    bool instance_killed;
    bool relay_id_goes;
  };
  const going_case cases[] = {
      {"the relay id's connection closes", false, true},
      {"the caller's connection closes", false, false},
      {"the relay id's instance is killed", true, true},
      {"the caller's instance is killed", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nats_server nats;
    const auto staying_instance = start_instance(nats);
    std::unique_ptr<server> going_instance;
    std::optional<instance_process> going_process;
    if (c.instance_killed) {
      going_process.emplace(nats);
    } else {
      going_instance = start_instance(nats);
    }
    const unsigned short going_port =
        c.instance_killed ? going_process->port : going_instance->port();
    const unsigned short staying_port = staying_instance->port();
    relay_pair pair(c.relay_id_goes ? going_port : staying_port,
                    c.relay_id_goes ? staying_port : going_port, server_limits{}.relay_window);
    ws_client& going = c.relay_id_goes ? pair.listener : pair.caller;
    ws_client& staying = c.relay_id_goes ? pair.caller : pair.listener;
    if (c.instance_killed) {
      going_process->process->kill(SIGKILL);
    } else {
      going.shut_down();
    }
    EXPECT_EQ(relay_end(staying, c.relay_id_goes ? "CALLER01" : pair.relay_id), -1);
    EXPECT_TRUE(staying.silent_until_sync(c.relay_id_goes ? "CALLER01" : "LISTEN01"));
  }
}

TEST(Cluster, a_login_of_an_id_held_on_another_instance_is_refused_and_moves_once_it_is_free) {
  nats_server nats;
  const auto a = start_instance(nats);
  const auto b = start_instance(nats);
  auto first = std::make_unique<ws_client>(a->port());
  first->login("MOVING01");
  first->sync("MOVING01");

  ws_client second(b->port());
  second.login("MOVING01");
  const auto refused = second.read_close();
  EXPECT_EQ(refused.code, 1008);
  EXPECT_EQ(refused.reason, "id MOVING01 is held by another connection");

  // Logged out on the first instance (its connection closed): the id is free to log in on the
  // second, and messages for it go there.
  first.reset();
  ws_client peer(a->port());
  peer.login("PEERID01");
  peer.sync("PEERID01");
  ws_client third(b->port());
  EXPECT_TRUE(wait_for([&] { return a->cluster_subscriptions() == 1; }));
  third.login("MOVING01");
  third.sync("MOVING01");
  open_call(peer, "PEERID01", third, "MOVING01");
  EXPECT_EQ(b->cluster_subscriptions(), 1u);
}

TEST(Cluster, losing_the_nats_server_closes_the_connections_and_the_link_comes_back) {
  nats_server nats;
  const auto a = start_instance(nats);
  const auto b = start_instance(nats);
  ws_client host(a->port());
  host.login("HOSTID01");
  host.sync("HOSTID01");

  nats.stop();
  EXPECT_TRUE(host.read(std::chrono::seconds(30)).error);

  // The NATS client reconnects by itself; clients that come back reach each other again.
  nats.start();
  ws_client again(a->port());
  ws_client recipient(b->port());
  bool reached = wait_for([&] {
    ws_client probe(a->port());
    probe.login("PROBEID1");
    return probe.silent_until_sync("PROBEID1");
  });
  ASSERT_TRUE(reached);
  again.login("HOSTID01");
  again.sync("HOSTID01");
  recipient.login("RECIPI01");
  recipient.sync("RECIPI01");
  open_call(recipient, "RECIPI01", again, "HOSTID01");
}

}  // namespace
}  // namespace skiffly::server
