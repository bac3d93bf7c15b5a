#include "relay_flow.hpp"

#include "relay_packet.hpp"
#include "websocket_session.hpp"

namespace skiffly::server {

void relay_meter::add(std::size_t bytes) {
  const std::size_t now = held_bytes.fetch_add(bytes) + bytes;
  std::size_t peak = peak_held_bytes.load();
  while (now > peak && !peak_held_bytes.compare_exchange_weak(peak, now)) {
  }
}

relay_flow::relay_flow(std::string sender_id, std::weak_ptr<websocket_session> sender,
                       std::int32_t window, std::shared_ptr<relay_meter> meter)
    : sender_id_(std::move(sender_id)),
      sender_(std::move(sender)),
      meter_(std::move(meter)),
      budget_(window) {}

std::string relay_flow::open() {
  std::lock_guard lock(mutex_);
  return budget_packet(sender_id_, budget_.open());
}

relay_flow::admission relay_flow::admit(std::size_t bytes) {
  meter_->add(bytes);
  std::lock_guard lock(mutex_);
  admission result;
  budget_.on_received();
  // A sender that has never been told a budget thinks it has no limit: tell it now.
  if (!budget_.opened()) {
    result.budget = budget_packet(sender_id_, budget_.open());
  } else if (auto renewal = budget_.renewal()) {
    result.budget = budget_packet(sender_id_, *renewal);
  }
  if (budget_.held() > budget_.window()) {
    reading_paused_ = true;
    result.pause_reading = true;
  }
  return result;
}

void relay_flow::release(std::size_t bytes, bool delivered) {
  meter_->remove(bytes);
  std::optional<std::int32_t> renewal;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (delivered) {
      budget_.on_delivered();
      renewal = budget_.renewal();
    } else {
      budget_.on_dropped();
    }
    if (reading_paused_ && budget_.held() <= budget_.window()) {
      reading_paused_ = false;
      resume = true;
    }
  }
  if (!renewal && !resume) return;
  const auto sender = sender_.lock();
  if (!sender) return;
  if (renewal) sender->send_binary(budget_packet(sender_id_, *renewal));
  if (resume) sender->resume_reading();
}

}  // namespace skiffly::server
