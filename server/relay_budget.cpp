#include "relay_budget.hpp"

#include <algorithm>

namespace skiffly::server {

relay_budget::relay_budget(std::int32_t window)
    : window_(std::max<std::int32_t>(window, 1)),
      threshold_(std::max<std::int32_t>(window_ / 2, 1)) {}

std::int32_t relay_budget::open() {
  const auto grant = static_cast<std::int32_t>(std::max<std::int64_t>(window_ - held(), 1));
  // Whatever the sender did before, it may now send `grant` more: count from what is here.
  limit_ = std::max(limit_, received_) + grant;
  opened_ = true;
  return grant;
}

std::optional<std::int32_t> relay_budget::renewal() {
  if (!opened_) return std::nullopt;
  // A sender that has gone past the limit never had a budget for those packets (it was sent
  // before the opening grant reached it): count them as allowed.
  limit_ = std::max(limit_, received_);
  // Only once the sender has spent all it was allowed: a renewal replaces its count, so one
  // that arrived while the sender still had some left (idle between files, say) would take
  // that away for good, and such losses add up until the sender waits for a renewal that
  // never comes. At the limit nothing of the sender's is in flight, so the new count is
  // exactly what the server expects.
  if (limit_ > received_) return std::nullopt;
  const std::int64_t room = window_ - (limit_ - delivered_);
  if (room < threshold_) return std::nullopt;
  limit_ += room;
  return static_cast<std::int32_t>(room);
}

}  // namespace skiffly::server
