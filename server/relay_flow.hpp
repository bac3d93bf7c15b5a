// One relay sender's traffic through the server: its budget, the bytes the server holds for
// it, and whether its connection's reading is paused because it ignored the budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "relay_budget.hpp"

namespace skiffly::server {

class websocket_session;

// Relay bytes held by the whole server, for the server's own bound and for introspection.
struct relay_meter {
  std::atomic<std::size_t> held_bytes{0};
  std::atomic<std::size_t> peak_held_bytes{0};

  void add(std::size_t bytes);
  void remove(std::size_t bytes) { held_bytes.fetch_sub(bytes); }
};

class relay_flow : public std::enable_shared_from_this<relay_flow> {
 public:
  relay_flow(std::string sender_id, std::weak_ptr<websocket_session> sender, std::int32_t window,
             std::shared_ptr<relay_meter> meter);

  const std::string& sender_id() const { return sender_id_; }

  // The opening budget packet for the sender.
  std::string open();

  struct admission {
    std::optional<std::string> budget;  // a budget packet to send the sender now
    bool pause_reading = false;         // the sender is over its bound: stop reading it
  };
  // A packet of `bytes` received from the sender, held until written or dropped.
  admission admit(std::size_t bytes);

  // The packet left the server: written to its recipient (`delivered`) or dropped. Sends
  // the sender its renewal and resumes its reading when due.
  void release(std::size_t bytes, bool delivered);

 private:
  const std::string sender_id_;
  const std::weak_ptr<websocket_session> sender_;
  const std::shared_ptr<relay_meter> meter_;
  std::mutex mutex_;
  relay_budget budget_;
  bool reading_paused_ = false;
};

// Travels with one relay packet in its recipient's queue; releases it however the packet
// leaves (written, or discarded with a closing connection).
class relay_ticket {
 public:
  relay_ticket(std::shared_ptr<relay_flow> flow, std::size_t bytes)
      : flow_(std::move(flow)), bytes_(bytes) {}
  relay_ticket(const relay_ticket&) = delete;
  relay_ticket& operator=(const relay_ticket&) = delete;
  ~relay_ticket() { flow_->release(bytes_, delivered_); }

  void mark_delivered() { delivered_ = true; }

 private:
  std::shared_ptr<relay_flow> flow_;
  std::size_t bytes_;
  bool delivered_ = false;
};

}  // namespace skiffly::server
