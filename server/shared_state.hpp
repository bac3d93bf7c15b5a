// What every connection of the server shares: its limits, the share page, the registry of
// logged-in ids, the relay ids handed out, and the relay flows by sender id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "framework/result.hpp"
#include "relay_flow.hpp"
#include "relay_packet.hpp"
#include "share_page.hpp"

namespace skiffly::server {

class websocket_session;

struct server_limits {
  std::size_t text_max = 64 * 1024;
  std::size_t binary_max = 1024 * 1024 + kRelayHeaderSize;
  std::size_t ids_per_connection = 64;
  // Relay packets one sender may have in the server at once (up to 32 MiB of 512 KiB packets).
  // A sender out of budget waits in 500 ms steps, so a small window stalls the transfer each
  // time the recipient falls behind for a moment: 16 gave 7 MB/s on loopback, 64 gave 11.
  std::int32_t relay_window = 64;
  // Bytes of signalling messages and budget packets queued for one connection.
  std::size_t queue_max = 8 * 1024 * 1024;
};

struct relay_stats {
  std::size_t held_bytes = 0;
  std::size_t peak_held_bytes = 0;
};

class shared_state {
 public:
  shared_state(server_limits limits, std::optional<share_page> page);

  const server_limits& limits() const { return limits_; }
  const std::optional<share_page>& page() const { return page_; }

  // Logs `id` in on `session`; logging in an id the session already holds changes nothing.
  Status login(const std::string& id, websocket_session& session);
  // Logs `id` out if `session` holds it; ends its relay flow.
  void logout(const std::string& id, websocket_session& session);
  // Everything of a closing session: its ids, its reserved relay ids, its flows.
  void leave(websocket_session& session);

  bool holds(const std::string& id, const websocket_session& session) const;
  // The live session holding `id`, or null.
  std::shared_ptr<websocket_session> find(const std::string& id) const;

  // A fresh relay session id, unique among ids held and handed out, kept for `session`
  // (the relay request's recipient, which logs it in next) so no other connection takes it.
  std::string reserve_relay_id(websocket_session& session);

  // The flow of relay packets sent by `sender_id` (held by `sender`), made on first use.
  std::shared_ptr<relay_flow> flow(const std::string& sender_id, websocket_session& sender);

  relay_stats stats() const;

 private:
  struct holder {
    websocket_session* session = nullptr;
    bool reserved = false;  // handed out in a relay request, not yet logged in
  };
  struct session_ids {
    std::size_t logged_in = 0;
    std::deque<std::string> reserved;
  };

  void drop_id(const std::string& id);

  const server_limits limits_;
  const std::optional<share_page> page_;
  const std::shared_ptr<relay_meter> meter_ = std::make_shared<relay_meter>();
  mutable std::mutex mutex_;
  std::unordered_map<std::string, holder> ids_;
  std::unordered_map<const websocket_session*, session_ids> sessions_;
  std::unordered_map<std::string, std::shared_ptr<relay_flow>> flows_;
};

}  // namespace skiffly::server
