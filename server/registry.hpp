// Who holds which id here, and who may talk to whom: the ids logged in and the connections
// holding them, the calls between ids, the relay ids handed out, and the relay flows by
// sender id. It decides whether a message may pass and to which connection, and records
// what that changes; the router delivers.
//
// Who may talk to whom: an OFFER from one id to another opens a call between the two, and
// every other message travels only within a call (a message to oneself aside). A relay id
// carries traffic only between the listener it was handed to and the caller that asked for
// it. Anything else is dropped without a word, whether the recipient exists or not, so a
// stranger's probe cannot tell a live id from an unknown one.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "endpoint.hpp"
#include "limits.hpp"
#include "relay_flow.hpp"

namespace skiffly::server {

// Where a message goes: a connection of this server, another instance of the cluster (the
// one holding the recipient decides the rest, given the sender's relay peer), or nowhere.
struct route {
  std::shared_ptr<endpoint> local;
  bool remote = false;
  std::string relay_peer;
};

// A relay end held here whose other end left, and the budget packet that tells it so.
struct peer_left {
  std::weak_ptr<endpoint> end;
  std::string packet;
};

// What ids leaving this server leave to be told, once the registry's lock is let go.
struct departure {
  std::vector<peer_left> peers_left;
  // In a cluster: the ids no longer held here, and (gone id, peer held elsewhere) pairs whose
  // calls ended, and whose relay ended.
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::pair<std::string, std::string>> relays;
};

class registry : public std::enable_shared_from_this<registry> {
 public:
  explicit registry(const server_limits& limits);

  // In a cluster an id held nowhere here may be held elsewhere. Set before the server takes
  // connections.
  void set_clustered() { clustered_ = true; }

  // Logs `id` in on `session`; logging in an id the session already holds changes nothing.
  Status login(const std::string& id, endpoint& session);
  // Logs `id` out if `session` holds it; ends its calls. Its relay flow stays while it has
  // packets in the server, so logging in again starts from what is still held.
  departure logout(const std::string& id, endpoint& session);
  // Everything of a closing session: its ids, its reserved relay ids, its calls.
  departure leave(endpoint& session);

  bool holds(const std::string& id, const endpoint& session) const;
  // Whether `id` is logged in here (not only reserved).
  bool holds_id(const std::string& id) const;
  // Every connection holding an id here.
  std::vector<std::shared_ptr<endpoint>> holders() const;

  // Where a signalling message of `type` from `sender_id` (held by `sender`) goes. An OFFER
  // opens a call while the sender's address has calls left and neither end is at its bound
  // of calls. In a cluster, an id held nowhere here goes to the cluster under the same rules,
  // the call recorded on both instances.
  route route_signal(int type, const std::string& sender_id, const std::string& recipient_id,
                     endpoint& sender);
  // Where a relay packet from `sender_id` to `recipient_id` goes.
  route route_relay(const std::string& sender_id, const std::string& recipient_id);

  // In a cluster: the connection a message from instance `origin` for an id held here goes
  // to, given the sender's relay peer as its own instance knows it; null when it is to be
  // dropped.
  std::shared_ptr<endpoint> route_remote_signal(int type, const std::string& sender_id,
                                                const std::string& recipient_id,
                                                const std::string& sender_peer,
                                                const std::string& origin);
  std::shared_ptr<endpoint> route_remote_relay(const std::string& sender_id,
                                               const std::string& recipient_id,
                                               const std::string& sender_peer);
  // `gone` (held on another instance) left: its calls with `peer` end here too. When the two
  // were the ends of one relay (`relay`), `peer`'s client is to be told its relay peer left.
  std::vector<peer_left> end_remote_call(const std::string& gone, const std::string& peer,
                                         bool relay);
  // Instance `instance` is gone: every relay whose other end it held ends, as if that end
  // had left, and the ends held here are to be told.
  std::vector<peer_left> instance_gone(const std::string& instance);

  // A fresh relay session id, unique among ids held and handed out, kept for `holder` (the
  // relay request's recipient, which logs it in next) so no other connection takes it; it
  // will carry traffic only to and from `peer_id`, the caller that asked for it, held on
  // instance `peer_instance` (empty: here).
  std::string reserve_relay_id(endpoint& holder, const std::string& peer_id,
                               const std::string& peer_instance);

  // The flow of relay packets sent by `sender_id` (held by `sender`), made on first use.
  std::shared_ptr<relay_flow> flow(const std::string& sender_id, endpoint& sender);

 private:
  struct holder {
    endpoint* session = nullptr;
    bool reserved = false;   // handed out in a relay request, not yet logged in
    std::string relay_peer;  // for a relay id: the only id it carries traffic with
    // For a relay id whose peer is held on another instance, until the relay ends: that
    // instance.
    std::string peer_instance;
  };
  struct session_ids {
    std::size_t logged_in = 0;
    std::size_t calls = 0;  // calls this connection's ids have placed and that are open
    std::deque<std::string> reserved;
  };

  void drop_id(const std::string& id, departure& gone);
  // Takes relay id `id`, handed out for `peer`, out of relay_ids_for_.
  void forget_relay_id(const std::string& id, const std::string& peer);
  // The other end of a relay of `id`, held here by `peer`: told the relay ends, once.
  static void tell_peer_left(const std::string& peer, const holder& held,
                             std::vector<peer_left>& told);
  // end_remote_call() under the lock.
  void end_remote(const std::string& gone, const std::string& peer, bool relay,
                  std::vector<peer_left>& told);
  void end_call(const std::string& caller, const std::string& callee);
  bool in_call(const std::string& a, const std::string& b) const;
  void forget_flow(relay_flow& flow);

  const server_limits limits_;
  bool clustered_ = false;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, holder> ids_;
  std::unordered_map<const endpoint*, session_ids> sessions_;
  // Calls: by callee, its callers and the connection each called from; by caller, its callees.
  std::unordered_map<std::string, std::unordered_map<std::string, const endpoint*>> callers_;
  std::unordered_map<std::string, std::unordered_set<std::string>> callees_;
  std::unordered_map<std::string, std::shared_ptr<relay_flow>> flows_;
  // For a caller, the relay ids handed out for it and still here (reserved or held).
  std::unordered_map<std::string, std::unordered_set<std::string>> relay_ids_for_;
  // In a cluster: for an id held here, the relay ids held elsewhere it is the other end of
  // (learnt from their relay replies, which their instance checked), each with the instance
  // that holds it.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> remote_relay_ends_;
};

}  // namespace skiffly::server
