// One relay sender id's traffic through the server: its packet budget and the packets of it
// the server still holds. The bytes are bounded per connection and in total by memory gates
// (see websocket_session); the flow keeps the count its budget is reckoned from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "relay_budget.hpp"

namespace skiffly::server {

class websocket_session;

class relay_flow {
 public:
  relay_flow(std::string sender_id, std::weak_ptr<websocket_session> sender, std::int32_t window,
             std::function<void(relay_flow&)> on_drained);

  const std::string& sender_id() const { return sender_id_; }

  // The opening budget packet for the sender.
  std::string open();
  // A packet received from the sender, held until written or dropped; the budget packet to
  // send the sender now, if one is due.
  std::optional<std::string> admit();
  // The packet left the server: written to its recipient (`delivered`) or dropped. Sends the
  // sender its renewal when due.
  void release(bool delivered);

  // The sender id was logged out: true when nothing of it is held (the flow can go), else the
  // flow waits for its packets to leave and then reports itself drained.
  bool orphan();
  // The id was logged in (again) on `sender`.
  void adopt(std::weak_ptr<websocket_session> sender);
  bool drained_orphan() const;

 private:
  const std::string sender_id_;
  const std::function<void(relay_flow&)> on_drained_;
  mutable std::mutex mutex_;
  std::weak_ptr<websocket_session> sender_;
  relay_budget budget_;
  bool orphaned_ = false;
};

// Travels with one relay packet in its recipient's queue; releases it however the packet
// leaves (written, or discarded with a closing connection).
class relay_ticket {
 public:
  explicit relay_ticket(std::shared_ptr<relay_flow> flow)
      : release_([flow = std::move(flow)](bool delivered) { flow->release(delivered); }) {}
  // For a packet whose flow is on another instance: `release` reports its fate there.
  explicit relay_ticket(std::function<void(bool)> release) : release_(std::move(release)) {}
  relay_ticket(const relay_ticket&) = delete;
  relay_ticket& operator=(const relay_ticket&) = delete;
  ~relay_ticket() {
    if (release_) release_(delivered_);
  }

  void mark_delivered() { delivered_ = true; }

 private:
  std::function<void(bool)> release_;
  bool delivered_ = false;
};

}  // namespace skiffly::server
