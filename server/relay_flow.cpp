/*
 * Puts a relay_budget behind a mutex so that packets can be admitted on one thread and released on
 * another. admit() counts a packet in, its ticket later calls release() to count it out, and
 * either step may produce a budget packet for the sender. After orphan(), release() gives no more
 * renewals until adopt().
 */
#include "relay_flow.hpp"

#include "endpoint.hpp"
#include "relay_packet.hpp"

namespace skiffly::server {

relay_flow::relay_flow(std::string sender_id, std::weak_ptr<endpoint> sender, std::int32_t window,
                       std::function<void(relay_flow&)> on_drained)
    : sender_id_(std::move(sender_id)),
      on_drained_(std::move(on_drained)),
      sender_(std::move(sender)),
      budget_(window) {}

std::string relay_flow::open() {
  std::lock_guard lock(mutex_);
  return budget_packet(sender_id_, budget_.open());
}

std::optional<std::string> relay_flow::admit() {
  std::lock_guard lock(mutex_);
  // With a window of 8, the first packet of an unopened sender is already held, so its grant is 7
  // and the limit becomes 8.
  budget_.on_received();
  // A sender that has never been told a budget thinks it has no limit: tell it now.
  if (!budget_.opened()) return budget_packet(sender_id_, budget_.open());
  if (auto renewal = budget_.renewal()) return budget_packet(sender_id_, *renewal);
  return std::nullopt;
}

void relay_flow::release(bool delivered) {
  std::optional<std::int32_t> renewal;
  bool drained = false;
  std::shared_ptr<endpoint> sender;
  {
    std::lock_guard lock(mutex_);
    if (delivered) {
      budget_.on_delivered();
      if (!orphaned_) renewal = budget_.renewal();
    } else {
      budget_.on_dropped();
    }
    drained = orphaned_ && budget_.held() == 0;
    if (renewal) sender = sender_.lock();
  }
  // Both calls run with mutex_ unlocked: on_drained_ receives this flow, and calling
  // drained_orphan() on it from there would lock the same non-recursive mutex twice.
  if (sender) sender->notify(true, budget_packet(sender_id_, *renewal));
  if (drained) on_drained_(*this);
}

bool relay_flow::orphan() {
  std::lock_guard lock(mutex_);
  orphaned_ = true;
  return budget_.held() == 0;
}

void relay_flow::adopt(std::weak_ptr<endpoint> sender) {
  std::lock_guard lock(mutex_);
  orphaned_ = false;
  sender_ = std::move(sender);
}

bool relay_flow::drained_orphan() const {
  std::lock_guard lock(mutex_);
  return orphaned_ && budget_.held() == 0;
}

std::unique_ptr<relay_ticket> ticket_for(std::shared_ptr<relay_flow> flow) {
  return std::make_unique<relay_ticket>(
      [flow = std::move(flow)](bool delivered) { flow->release(delivered); });
}

}  // namespace skiffly::server
