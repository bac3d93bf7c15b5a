// The packet budget of one relay sender.
//
// A budget packet replaces the sender's count when it arrives, and by then the sender may
// already have spent part of the previous grant on packets still on their way here. So the
// server keeps `limit`, the most packets the sender can have been allowed in all, counting
// every such packet as spent. A renewal only ever covers packets already delivered onward,
// which keeps `limit - delivered` (all the sender can make us hold) within the window,
// whatever crosses in flight. Renewals wait until the sender has used its whole grant, so a
// renewal never wipes out allowance the sender had not spent and the sender never stalls.
#pragma once

#include <cstdint>
#include <optional>

namespace skiffly::server {

class relay_budget {
 public:
  explicit relay_budget(std::int32_t window);

  std::int32_t window() const { return window_; }

  // The opening grant, sent when the relay is set up (or at the first packet of a sender that
  // never received one): the window less what is still held.
  std::int32_t open();
  bool opened() const { return opened_; }

  void on_received() { ++received_; }
  // A packet written to its recipient's connection.
  void on_delivered() { ++delivered_; }
  // A packet that could not be delivered (no recipient, or its connection closed): it frees
  // its memory but earns the sender nothing.
  void on_dropped() { ++dropped_; }

  // The renewal due now, if any; when one is returned it counts as sent.
  std::optional<std::int32_t> renewal();

  // Packets received and not yet delivered or dropped: what the server holds.
  std::int64_t held() const { return received_ - delivered_ - dropped_; }

 private:
  std::int32_t window_;
  std::int32_t threshold_;
  bool opened_ = false;
  std::int64_t limit_ = 0;
  std::int64_t received_ = 0;
  std::int64_t delivered_ = 0;
  std::int64_t dropped_ = 0;
};

}  // namespace skiffly::server
