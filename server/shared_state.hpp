// What every connection of the server shares: its limits and memory gates, the table of open
// connections, the share page, the registry of logged-in ids, who may talk to whom, the relay
// ids handed out, and the relay flows by sender id.
//
// Who may talk to whom: an OFFER from one id to another opens a call between the two, and
// every other message travels only within a call (a message to oneself aside). A relay id
// carries traffic only between the listener it was handed to and the caller that asked for
// it. Anything else is dropped without a word, whether the recipient exists or not, so a
// stranger's probe cannot tell a live id from an unknown one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "connection_table.hpp"
#include "core/result.hpp"
#include "limits.hpp"
#include "memory_gate.hpp"
#include "relay_flow.hpp"
#include "share_page.hpp"

namespace skiffly::server {

class websocket_session;
class cluster;

struct relay_stats {
  std::size_t held_bytes = 0;
  std::size_t peak_held_bytes = 0;
};

// Where a message goes: a connection of this server, another instance of the cluster (the
// one holding the recipient decides the rest, given the sender's relay peer), or nowhere.
struct route {
  std::shared_ptr<websocket_session> local;
  bool remote = false;
  std::string relay_peer;
};

class shared_state : public std::enable_shared_from_this<shared_state> {
 public:
  shared_state(server_limits limits, std::optional<share_page> page);

  const server_limits& limits() const { return limits_; }
  const std::optional<share_page>& page() const { return page_; }
  connection_table& connections() { return *connections_; }
  const std::shared_ptr<memory_gate>& read_gate() const { return read_gate_; }
  const std::shared_ptr<memory_gate>& relay_gate() const { return relay_gate_; }
  const std::shared_ptr<memory_gate>& signal_gate() const { return signal_gate_; }

  // Logs `id` in on `session`; logging in an id the session already holds changes nothing.
  Status login(const std::string& id, websocket_session& session);
  // Logs `id` out if `session` holds it; ends its calls. Its relay flow stays while it has
  // packets in the server, so logging in again starts from what is still held.
  void logout(const std::string& id, websocket_session& session);
  // Everything of a closing session: its ids, its reserved relay ids, its calls.
  void leave(websocket_session& session);

  bool holds(const std::string& id, const websocket_session& session) const;

  // The session a signalling message of `type` from `sender_id` (held by `sender`) goes to,
  // or null when it is to be dropped. An OFFER opens a call while the sender's address has
  // calls left and neither end is at its bound of calls.
  // In a cluster, an id held nowhere here goes to the cluster under the same rules, the
  // call recorded on both instances.
  route route_signal(int type, const std::string& sender_id, const std::string& recipient_id,
                     websocket_session& sender);
  // The session a relay packet from `sender_id` to `recipient_id` goes to, or null.
  route route_relay(const std::string& sender_id, const std::string& recipient_id);

  // In a cluster: the other instances' messages for ids held here, with the sender's relay
  // peer as its own instance knows it; null when they are to be dropped.
  void set_cluster(std::shared_ptr<cluster> link);
  const std::shared_ptr<cluster>& cluster_link() const { return cluster_; }
  std::shared_ptr<websocket_session> route_remote_signal(int type, const std::string& sender_id,
                                                         const std::string& recipient_id,
                                                         const std::string& sender_peer);
  std::shared_ptr<websocket_session> route_remote_relay(const std::string& sender_id,
                                                        const std::string& recipient_id,
                                                        const std::string& sender_peer);
  // `gone` (held on another instance) left: its calls with `peer` end here too. When the two
  // were the ends of one relay (`relay`), `peer`'s client is told its relay peer left.
  void end_remote_call(const std::string& gone, const std::string& peer, bool relay = false);
  // Whether `id` is logged in here (not only reserved).
  bool holds_id(const std::string& id) const;
  // Every connection holding an id here, for closing them all when the cluster is lost.
  std::vector<std::shared_ptr<websocket_session>> holders() const;

  // A fresh relay session id, unique among ids held and handed out, kept for `holder` (the
  // relay request's recipient, which logs it in next) so no other connection takes it; it
  // will carry traffic only to and from `peer_id`, the caller that asked for it.
  std::string reserve_relay_id(websocket_session& holder, const std::string& peer_id);

  // The flow of relay packets sent by `sender_id` (held by `sender`), made on first use.
  std::shared_ptr<relay_flow> flow(const std::string& sender_id, websocket_session& sender);

  relay_stats stats() const;

 private:
  struct holder {
    websocket_session* session = nullptr;
    bool reserved = false;   // handed out in a relay request, not yet logged in
    std::string relay_peer;  // for a relay id: the only id it carries traffic with
  };
  struct session_ids {
    std::size_t logged_in = 0;
    std::size_t calls = 0;  // calls this connection's ids have placed and that are open
    std::deque<std::string> reserved;
  };

  void drop_id(const std::string& id);
  // Takes relay id `id`, handed out for `peer`, out of relay_ids_for_.
  void forget_relay_id(const std::string& id, const std::string& peer);
  // The other end of a relay of `id`, held here by `peer`: told the relay ends, once.
  void peer_left(const std::string& peer, const holder& held);
  // After a logout or leave, outside the lock: the cluster forgets the ids gone from here
  // and tells the instances of their remote peers; relay peers held here learn that the
  // other end left.
  void tell_cluster();
  void tell_relay_peers();
  void end_call(const std::string& caller, const std::string& callee);
  bool in_call(const std::string& a, const std::string& b) const;
  void forget_flow(relay_flow& flow);

  const server_limits limits_;
  const std::optional<share_page> page_;
  const std::shared_ptr<connection_table> connections_;
  const std::shared_ptr<memory_gate> read_gate_;
  const std::shared_ptr<memory_gate> relay_gate_;
  const std::shared_ptr<memory_gate> signal_gate_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, holder> ids_;
  std::unordered_map<const websocket_session*, session_ids> sessions_;
  // Calls: by callee, its callers and the connection each called from; by caller, its callees.
  std::unordered_map<std::string, std::unordered_map<std::string, const websocket_session*>>
      callers_;
  std::unordered_map<std::string, std::unordered_set<std::string>> callees_;
  std::unordered_map<std::string, std::shared_ptr<relay_flow>> flows_;
  // For a caller, the relay ids handed out for it and still here (reserved or held).
  std::unordered_map<std::string, std::unordered_set<std::string>> relay_ids_for_;
  // In a cluster: for an id held here, the relay ids held elsewhere it is the other end of
  // (learnt from their relay replies, which their instance checked).
  std::unordered_map<std::string, std::unordered_set<std::string>> remote_relay_ends_;
  // Budget packets telling relay ends held here that their other end left, with their
  // connections, for tell_relay_peers().
  std::vector<std::pair<std::weak_ptr<websocket_session>, std::string>> peers_left_;
  std::shared_ptr<cluster> cluster_;
  // Ids dropped, and (gone id, remote peer) pairs whose calls ended, for tell_cluster().
  std::vector<std::string> gone_ids_;
  std::vector<std::pair<std::string, std::string>> gone_calls_;
  // (gone id, remote relay end) pairs, for tell_cluster().
  std::vector<std::pair<std::string, std::string>> gone_relays_;
};

}  // namespace skiffly::server
