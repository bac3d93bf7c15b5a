// The relay budgets the bridge keeps for every relay sender on its connections: the latest
// grant read, less the packets put on the connection since; packets beyond it wait, in order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/relay_budgets.hpp"
#include "bridge/relay_grant.hpp"

namespace skiffly::bridge {
namespace {

namespace asio = boost::asio;

// Builds a budget packet: the type byte, the session, eight bytes of server name and the budget as
// four big-endian bytes. An eight-character session gives 1 + 8 + 8 + 4 = 21 bytes.
Bytes grant_frame(const std::string& session, std::int32_t budget) {
  Bytes frame{static_cast<std::uint8_t>(kPacketBudget)};
  frame.insert(frame.end(), session.begin(), session.end());
  const std::string server = "SERVER00";
  frame.insert(frame.end(), server.begin(), server.end());
  // Going through the unsigned type keeps the two's complement bits, so -2 is written as FF FF FF
  // FE.
  const auto value = static_cast<std::uint32_t>(budget);
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return frame;
}

TEST(RelayGrant, reads_the_session_and_the_signed_budget_of_a_budget_packet_and_nothing_else) {
  const auto grant = read_relay_grant(grant_frame("SESSION1", -2));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->session, "SESSION1");
  EXPECT_EQ(grant->budget, -2);
  Bytes data = grant_frame("SESSION1", 5);
  data[0] = 14;
  EXPECT_FALSE(read_relay_grant(data));
  // One byte short, at 20 bytes, the budget is incomplete and no grant may be read from it.
  Bytes short_frame = grant_frame("SESSION1", 5);
  short_frame.pop_back();
  EXPECT_FALSE(read_relay_grant(short_frame));
}

// One connection's queue, and what has reached it: each packet is named by its one byte.
class RelayBudgetsTest : public ::testing::Test {
 protected:
  // Both results stay empty until their callback runs, which lets a test tell "not heard yet" from
  // a failure. The write notice sets written, and the budget callback sets spent.
  struct Packet {
    std::uint8_t name;
    std::optional<bool> written;
    std::optional<RelaySpend> spent;
  };

  // The coroutine only starts once something runs io, which in these tests is the poll in
  // reached().
  void SetUp() override { asio::co_spawn(io, drain(), asio::detached); }

  // Stands in for the connection's writer: it records the first byte of each binary command and
  // reports it as written. An empty receive ends it.
  asio::awaitable<void> drain() {
    for (;;) {
      std::optional<WsCommand> command = co_await receiver.receive();
      if (!command) co_return;
      if (auto* binary = std::get_if<WsBinary>(&*command)) {
        queued.push_back(binary->bytes.at(0));
        binary->written.tell(true);
      }
    }
  }

  // What the queue holds now, in order.
  std::vector<std::uint8_t> reached() {
    // Runs whatever is ready without blocking, so packets still held back by a budget don't stall
    // the test.
    io.poll();
    return queued;
  }

  // Hands packet `name` of `session` over; `packets` keeps what becomes of it.
  RelayBudgets::Handed send(const std::string& session, std::uint8_t name,
                            std::uint64_t generation = 1, const std::string& connection = "main") {
    // The callbacks keep a raw pointer to the packet, so each one is allocated on its own and
    // stays put when the vector grows.
    packets.push_back(std::make_unique<Packet>(Packet{name, {}, {}}));
    Packet* packet = packets.back().get();
    // The returned value tells what happened at the time of the call; a packet that waits hears
    // its outcome later through the last callback.
    return budgets.send(
        RelayKey{connection, generation, session}, sender,
        WsBinary{Bytes{name}, WriteNotice([packet](bool ok) { packet->written = ok; })},
        [packet](RelaySpend outcome) { packet->spent = outcome; });
  }

  // Feeds the budgets a whole frame, as if read from the "main" connection, so the parsing of
  // grants is covered as well.
  void grant(const std::string& session, std::int32_t budget, std::uint64_t generation = 1) {
    budgets.take("main", generation, grant_frame(session, budget));
  }

  // Empty means that no grant is known for this key, which is different from a budget of 0.
  std::optional<std::int64_t> left(const std::string& session, std::uint64_t generation = 1) {
    return budgets.left(RelayKey{"main", generation, session});
  }

  asio::io_context io;
  // Before the queue and the budgets, whose packets tell these when they are dropped.
  std::vector<std::unique_ptr<Packet>> packets;
  // Must come before sender and receiver, which are references to its two halves.
  std::pair<CommandSender, CommandReceiver> queue = make_command_queue();
  CommandSender& sender = queue.first;
  CommandReceiver& receiver = queue.second;
  std::vector<std::uint8_t> queued;
  RelayBudgets budgets;
};

TEST_F(RelayBudgetsTest, a_sender_without_a_grant_has_no_limit_and_a_grant_replaces_the_count) {
  for (std::uint8_t name = 1; name <= 5; ++name)
    EXPECT_EQ(send("SESSION1", name).now, RelaySpend::sent);
  EXPECT_EQ(left("SESSION1"), std::nullopt);
  grant("SESSION1", 2);
  EXPECT_EQ(send("SESSION1", 6).now, RelaySpend::sent);
  EXPECT_EQ(left("SESSION1"), 1);
  // A grant is the server's count, not an addition to ours.
  grant("SESSION1", 3);
  EXPECT_EQ(left("SESSION1"), 3);
  // Packets 7 to 9 use up the grant of 3, so packet 10 is the first that has to wait.
  for (std::uint8_t name = 7; name <= 9; ++name)
    EXPECT_EQ(send("SESSION1", name).now, RelaySpend::sent);
  EXPECT_EQ(left("SESSION1"), 0);
  EXPECT_EQ(send("SESSION1", 10).now, RelaySpend::waiting);
  EXPECT_EQ(reached(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(left("SESSION1"), 0) << "a packet went out without budget";
}

TEST_F(RelayBudgetsTest, packets_beyond_the_budget_wait_and_leave_in_order_as_grants_allow) {
  grant("SESSION1", 1);
  EXPECT_EQ(send("SESSION1", 1).now, RelaySpend::sent);
  // A packet's index in packets is its name less one, so packets[1] below is packet 2.
  for (std::uint8_t name = 2; name <= 4; ++name) {
    EXPECT_EQ(send("SESSION1", name).now, RelaySpend::waiting);
  }
  EXPECT_EQ(reached(), (std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(packets[1]->spent);

  // The two new units release packets 2 and 3 at once and leave 0, so packet 4 keeps waiting.
  grant("SESSION1", 2);
  EXPECT_EQ(reached(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(packets[1]->spent, RelaySpend::sent);
  EXPECT_EQ(packets[2]->spent, RelaySpend::sent);
  EXPECT_EQ(packets[1]->written, true);
  EXPECT_FALSE(packets[3]->spent);
  EXPECT_EQ(left("SESSION1"), 0);

  // A packet handed over while others wait goes behind them, whatever the budget then.
  grant("SESSION1", 1);
  // The grant of 1 has already gone to packet 4, which leaves nothing for packet 5. The next grant
  // of 5 releases packet 5 and leaves 4.
  EXPECT_EQ(send("SESSION1", 5).now, RelaySpend::waiting);
  grant("SESSION1", 5);
  EXPECT_EQ(reached(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(left("SESSION1"), 4);
}

TEST_F(RelayBudgetsTest, each_session_generation_and_connection_has_its_own_budget) {
  grant("SESSION1", 0);
  grant("SESSION2", 1);
  // The last argument is the generation: the same session gets a budget of 1 there while
  // generation 1 stays at 0.
  grant("SESSION1", 1, 2);
  EXPECT_EQ(send("SESSION1", 1).now, RelaySpend::waiting);
  EXPECT_EQ(send("SESSION2", 2).now, RelaySpend::sent);
  EXPECT_EQ(send("SESSION1", 3, 2).now, RelaySpend::sent);
  // No grant was read on "other", so its packet leaves without a limit although the same session
  // waits on "main".
  EXPECT_EQ(send("SESSION1", 4, 1, "other").now, RelaySpend::sent);
  EXPECT_EQ(reached(), (std::vector<std::uint8_t>{2, 3, 4}));
  EXPECT_EQ(left("SESSION1"), 0);
  EXPECT_EQ(left("SESSION1", 2), 0);
}

TEST_F(RelayBudgetsTest, a_budget_below_0_ends_the_relay_for_the_waiting_and_later_packets) {
  grant("SESSION1", 0);
  EXPECT_EQ(send("SESSION1", 1).now, RelaySpend::waiting);
  std::optional<RelaySpend> asked;
  // With a budget of 0 the question stays open until a grant or the end of the relay answers it.
  budgets.when_writable(RelayKey{"main", 1, "SESSION1"}, [&](RelaySpend s) { asked = s; });
  EXPECT_FALSE(asked);
  grant("SESSION1", kPeerLeftBudget);
  EXPECT_EQ(packets[0]->spent, RelaySpend::peer_left);
  EXPECT_EQ(packets[0]->written, false);
  EXPECT_EQ(asked, RelaySpend::peer_left);
  // The ended relay is remembered: a later packet is refused at once instead of waiting, and its
  // write notice hears false.
  EXPECT_EQ(send("SESSION1", 2).now, RelaySpend::peer_left);
  EXPECT_EQ(packets[1]->written, false);
  EXPECT_TRUE(reached().empty());
}

TEST_F(RelayBudgetsTest,
       the_end_of_the_connections_reading_fails_what_waits_and_forgets_its_budgets) {
  grant("SESSION1", 0);
  grant("SESSION1", 0, 2);
  EXPECT_EQ(send("SESSION1", 1).now, RelaySpend::waiting);
  EXPECT_EQ(send("SESSION1", 2, 2).now, RelaySpend::waiting);
  // Ends generation 1 only. Its budget is forgotten, so left is empty again, while generation 2
  // keeps its 0 and its waiting packet.
  budgets.end("main", 1);
  EXPECT_EQ(packets[0]->spent, RelaySpend::connection_lost);
  EXPECT_EQ(packets[0]->written, false);
  EXPECT_FALSE(packets[1]->spent) << "another generation's relay is not this connection's";
  EXPECT_EQ(left("SESSION1"), std::nullopt);
  EXPECT_EQ(left("SESSION1", 2), 0);
  EXPECT_TRUE(reached().empty());
}

TEST_F(RelayBudgetsTest, a_withdrawn_packet_is_never_sent_and_the_next_moves_up) {
  grant("SESSION1", 0);
  const RelayBudgets::Handed first = send("SESSION1", 1);
  ASSERT_EQ(first.now, RelaySpend::waiting);
  EXPECT_EQ(send("SESSION1", 2).now, RelaySpend::waiting);
  EXPECT_TRUE(budgets.withdraw(first.ticket));
  // A ticket works once; the second try finds nothing to withdraw.
  EXPECT_FALSE(budgets.withdraw(first.ticket));
  EXPECT_EQ(packets[0]->written, false);
  // The single unit goes to packet 2, so the withdrawn packet neither uses budget nor blocks the
  // line.
  grant("SESSION1", 1);
  EXPECT_EQ(reached(), (std::vector<std::uint8_t>{2}));
  EXPECT_FALSE(packets[0]->spent) << "a withdrawn packet hears nothing more";
  EXPECT_EQ(packets[1]->spent, RelaySpend::sent);
}

TEST_F(RelayBudgetsTest, a_sender_that_asks_first_hears_once_a_packet_would_leave_at_once) {
  std::vector<RelaySpend> answers;
  const RelayKey key{"main", 1, "SESSION1"};
  budgets.when_writable(key, [&](RelaySpend s) { answers.push_back(s); });
  EXPECT_EQ(answers, std::vector<RelaySpend>{RelaySpend::sent}) << "no grant yet: no limit";
  grant("SESSION1", 1);
  EXPECT_EQ(send("SESSION1", 1).now, RelaySpend::sent);
  // Packet 1 spent the only unit, so this question has to wait for the next grant.
  budgets.when_writable(key, [&](RelaySpend s) { answers.push_back(s); });
  EXPECT_EQ(answers.size(), 1U);
  grant("SESSION1", 2);
  // Each question gets one answer: the new grant answers the second and doesn't call the first
  // callback again.
  EXPECT_EQ(answers, (std::vector<RelaySpend>{RelaySpend::sent, RelaySpend::sent}));
  EXPECT_EQ(send("SESSION1", 2).now, RelaySpend::sent);
}

TEST_F(RelayBudgetsTest, a_connection_whose_queue_is_gone_loses_what_is_sent_or_waits) {
  grant("SESSION1", 0);
  EXPECT_EQ(send("SESSION1", 1).now, RelaySpend::waiting);
  { auto gone = std::move(queue.second); }
  // SESSION2 has no grant and so no limit; the put fails just because the receiver is gone, and
  // the packet is lost at once.
  EXPECT_EQ(send("SESSION2", 2).now, RelaySpend::connection_lost);
  EXPECT_EQ(packets[1]->written, false);
  // The grant tries to release packet 1, whose put fails. A failed put costs no budget, so all 4
  // units remain.
  grant("SESSION1", 4);
  EXPECT_EQ(packets[0]->spent, RelaySpend::connection_lost);
  EXPECT_EQ(left("SESSION1"), 4) << "nothing was spent";
}

}  // namespace
}  // namespace skiffly::bridge
