// The relay budget against a model of the page's sender: budget packets replace its count,
// it spends one per packet and waits while the count is 0 or less, and packets and budgets
// cross each other in flight in every order a seeded schedule produces.
#include "relay_budget.hpp"

#include <cstdint>
#include <deque>
#include <random>

#include <gtest/gtest.h>

namespace skiffly::server {
namespace {

struct crossing_run {
  std::int64_t delivered = 0;
  std::int64_t most_held = 0;
  std::int64_t sent_before_opening = 0;
  std::int64_t budgets_sent = 0;
};

// `stall_every`: the recipient stops reading for a while every so many steps.
// `file_packets`: the sender sends files of this many packets and, after each, sends nothing
// until the recipient has everything (it waits for the recipient's next request); 0 for one
// stream.
crossing_run run_relay(std::int32_t window, std::uint32_t seed, std::int64_t packets,
                       int stall_every, std::int64_t file_packets = 0) {
  relay_budget budget(window);
  std::mt19937 random(seed);
  std::deque<int> to_server;                              // packets on their way in
  std::deque<std::int32_t> to_sender;                     // budget packets on their way out
  std::int64_t sender_count = INT64_C(9007199254740991);  // unlimited until told
  bool sender_told = false;
  std::int64_t sent = 0;
  crossing_run run;
  to_sender.push_back(budget.open());  // the opening budget follows the relay reply
  ++run.budgets_sent;
  for (int step = 0; step < 2'000'000; ++step) {
    const bool recipient_reading = stall_every == 0 || (step / stall_every) % 3 != 0;
    const bool between_files =
        file_packets > 0 && sent > 0 && sent % file_packets == 0 && run.delivered < sent;
    const bool can_send = sent < packets && sender_count > 0 && !between_files;
    const bool can_receive = !to_server.empty();
    const bool can_deliver = budget.held() > 0 && recipient_reading;
    const bool can_update = !to_sender.empty();
    if (!can_send && !can_receive && !can_update && budget.held() == 0) break;
    switch (random() % 4) {
      case 0:
        if (!can_send) break;
        ++sent;
        --sender_count;
        if (!sender_told) ++run.sent_before_opening;
        to_server.push_back(0);
        break;
      case 1:
        if (!can_receive) break;
        to_server.pop_front();
        budget.on_received();
        if (auto renewal = budget.renewal()) {
          to_sender.push_back(*renewal);
          ++run.budgets_sent;
        }
        break;
      case 2:
        if (!can_deliver) break;
        budget.on_delivered();
        ++run.delivered;
        if (auto renewal = budget.renewal()) {
          to_sender.push_back(*renewal);
          ++run.budgets_sent;
        }
        break;
      case 3:
        if (!can_update) break;
        EXPECT_GT(to_sender.front(), 0) << "a budget of 0 or less would stall or drop data";
        sender_count = to_sender.front();
        sender_told = true;
        to_sender.pop_front();
        break;
    }
    run.most_held = std::max(run.most_held, budget.held());
  }
  return run;
}

TEST(RelayBudget, crossing_budgets_never_let_a_sender_overfill_the_server_and_never_stall_it) {
  struct relay_case {
    std::int32_t window;
    int stall_every;
  };
  const relay_case cases[] = {{1, 0}, {2, 0}, {4, 50}, {16, 0}, {16, 7}, {16, 200}, {64, 31}};
  for (const auto& c : cases) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE("window " + std::to_string(c.window) + ", stall every " +
                   std::to_string(c.stall_every) + ", seed " + std::to_string(seed));
      const auto run = run_relay(c.window, seed, 2000, c.stall_every);
      EXPECT_EQ(run.delivered, 2000) << "the transfer stalled for good";
      EXPECT_LE(run.most_held, c.window + run.sent_before_opening);
    }
  }
}

TEST(RelayBudget, a_sender_idle_between_files_when_its_renewal_arrives_never_stalls) {
  struct files_case {
    std::int32_t window;
    std::int64_t file_packets;
  };
  const files_case cases[] = {{3, 5}, {3, 1}, {8, 11}, {64, 40}, {64, 3}};
  for (const auto& c : cases) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE("window " + std::to_string(c.window) + ", files of " +
                   std::to_string(c.file_packets) + ", seed " + std::to_string(seed));
      const auto run = run_relay(c.window, seed, 600, 0, c.file_packets);
      EXPECT_EQ(run.delivered, 600) << "the transfer stalled for good";
      EXPECT_LE(run.most_held, c.window + run.sent_before_opening);
    }
  }
}

TEST(RelayBudget, a_sender_told_before_it_starts_is_held_to_the_window_exactly) {
  relay_budget budget(8);
  EXPECT_EQ(budget.open(), 8);
  for (int i = 0; i < 8; ++i) {
    budget.on_received();
    EXPECT_FALSE(budget.renewal()) << "nothing delivered yet, so nothing to renew";
  }
  EXPECT_EQ(budget.held(), 8);
  for (int i = 0; i < 3; ++i) {
    budget.on_delivered();
    EXPECT_FALSE(budget.renewal()) << "renewals wait for at least half a window of room";
  }
  budget.on_delivered();
  EXPECT_EQ(budget.renewal(), 4) << "only what was delivered onward is renewed";
}

TEST(RelayBudget, dropped_packets_free_their_place_but_earn_no_renewal) {
  relay_budget budget(2);
  budget.open();
  budget.on_received();
  budget.on_received();
  budget.on_dropped();
  budget.on_dropped();
  EXPECT_EQ(budget.held(), 0);
  EXPECT_FALSE(budget.renewal());
}

}  // namespace
}  // namespace skiffly::server
