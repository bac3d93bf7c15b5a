// The relay budget grants the bridge counts as it reads a connection's frames: a sender that
// starts late learns how many it missed and the newest, and gets every one after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/relay_grant.hpp"
#include "bridge/ws_state.hpp"

namespace skiffly::bridge {
namespace {

// Builds 1 type byte, 8 session bytes, 8 server bytes and a 4-byte budget, 21 bytes in all for an
// 8-character session.
Bytes grant_frame(const std::string& session, std::int32_t budget) {
  Bytes frame{static_cast<std::uint8_t>(kPacketBudget)};
  frame.insert(frame.end(), session.begin(), session.end());
  const std::string server = "SERVER00";
  frame.insert(frame.end(), server.begin(), server.end());
  // The budget goes out high byte first. The unsigned type keeps the two's complement bits, so -2
  // becomes FF FF FF FE.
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
  // The rest of the frame stays valid, so only the type byte can make the reader turn it down.
  data[0] = 14;
  EXPECT_FALSE(read_relay_grant(data));
  Bytes short_frame = grant_frame("SESSION1", 5);
  // This leaves 20 bytes, with the budget cut to three.
  short_frame.pop_back();
  EXPECT_FALSE(read_relay_grant(short_frame));
}

TEST(FrameTaps, a_sender_added_late_learns_the_grants_it_missed_and_gets_the_ones_after) {
  FrameTaps taps;
  const Bytes ours1 = grant_frame("SESSION1", 8);
  const Bytes ours2 = grant_frame("SESSION1", 4);
  const Bytes theirs = grant_frame("SESSION2", 7);
  const Bytes other_generation = grant_frame("SESSION1", 3);
  // Only the first and third of these five match the name, number and session asked for below; the
  // others each differ in one of the three. So the count is 2, and the latest is 4, the last
  // delivered and not the largest.
  taps.deliver("main", 1, &ours1);
  taps.deliver("main", 1, &theirs);
  taps.deliver("main", 1, &ours2);
  taps.deliver("main", 0, &other_generation);
  taps.deliver("other", 1, &other_generation);

  std::vector<Bytes> later;
  auto [tap, before] = taps.add_counted("main", 1, "SESSION1", [&](const Bytes* frame) {
    if (frame) later.push_back(*frame);
  });
  EXPECT_EQ(before.count, 2U);
  EXPECT_EQ(before.latest, 4);
  const Bytes ours3 = grant_frame("SESSION1", 6);
  // With a tap in place, a delivery reaches its callback and still adds to the count, which the
  // next tap sees as 3.
  taps.deliver("main", 1, &ours3);
  ASSERT_EQ(later.size(), 1U);
  EXPECT_EQ(later[0], ours3);
  taps.remove(tap);

  auto [again, counted] = taps.add_counted("main", 1, "SESSION1", [](const Bytes*) {});
  EXPECT_EQ(counted.count, 3U);
  EXPECT_EQ(counted.latest, 6);
  taps.remove(again);

  // The server forgets its relays with the connection, and a new one counts from nothing.
  taps.deliver("main", 1, nullptr);
  auto [fresh, none] = taps.add_counted("main", 1, "SESSION1", [](const Bytes*) {});
  EXPECT_EQ(none.count, 0U);
  taps.remove(fresh);
  // The null frame was for number 1, so the grant counted under 0 is kept.
  auto [kept, other] = taps.add_counted("main", 0, "SESSION1", [](const Bytes*) {});
  EXPECT_EQ(other.count, 1U);
  EXPECT_EQ(other.latest, 3);
  taps.remove(kept);
}

}  // namespace
}  // namespace skiffly::bridge
