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
#include "relay_ticket.hpp"

namespace skiffly::server {

class endpoint;

class relay_flow {
 public:
  relay_flow(std::string sender_id, std::weak_ptr<endpoint> sender, std::int32_t window,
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
  void adopt(std::weak_ptr<endpoint> sender);
  bool drained_orphan() const;

 private:
  const std::string sender_id_;
  const std::function<void(relay_flow&)> on_drained_;
  mutable std::mutex mutex_;
  std::weak_ptr<endpoint> sender_;
  relay_budget budget_;
  bool orphaned_ = false;
};

// The ticket for one packet of `flow`: releases it there.
std::unique_ptr<relay_ticket> ticket_for(std::shared_ptr<relay_flow> flow);

}  // namespace skiffly::server
