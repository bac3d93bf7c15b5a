/*
 * Keeps the tables of ids, sessions, calls, relay ends and flows in step behind one mutex, and
 * answers routing questions from them. Public methods take the lock themselves; drop_id,
 * forget_relay_id, in_call, end_call and end_remote expect it held, as the mutex is not recursive.
 * Nothing is sent from here: a route names the connection, and departure or peer_left carries the
 * notices out for the caller to deliver after the lock is released. An id is either logged in or
 * only reserved, and a reserved one counts as absent for routing.
 */
#include "registry.hpp"

#include "ids.hpp"
#include "relay_packet.hpp"
#include "signal_message.hpp"

namespace skiffly::server {

registry::registry(const server_limits& limits) : limits_(limits) {}

Status registry::login(const std::string& id, endpoint& session) {
  std::lock_guard lock(mutex_);
  // Creates the session's entry on first use; leave() removes it.
  auto& mine = sessions_[&session];
  const auto it = ids_.find(id);
  if (it != ids_.end()) {
    if (it->second.session != &session) {
      return Error{"id " + id + " is held by another connection"};
    }
    // Already logged in by this session: returning here keeps logged_in from counting the id
    // twice.
    if (!it->second.reserved) return Ok{};
  }
  // Reserved ids are not in logged_in, so turning one into a login has to pass the bound as well.
  if (mine.logged_in >= limits_.ids_per_connection) {
    return Error{"too many ids on one connection (at most " +
                 std::to_string(limits_.ids_per_connection) + ")"};
  }
  if (it != ids_.end()) {
    // The holder keeps its relay_peer, so the id stays tied to the caller it was handed out for.
    // Leaving the reserved queue protects it from eviction in reserve_relay_id().
    it->second.reserved = false;
    std::erase(mine.reserved, id);
  } else {
    ids_.emplace(id, holder{&session, false, {}, {}});
  }
  ++mine.logged_in;
  return Ok{};
}

departure registry::logout(const std::string& id, endpoint& session) {
  departure gone;
  std::lock_guard lock(mutex_);
  const auto it = ids_.find(id);
  // A reserved id was not counted in logged_in, so letting it through would take one too many off
  // the count below.
  if (it == ids_.end() || it->second.session != &session || it->second.reserved) return gone;
  drop_id(id, gone);
  --sessions_[&session].logged_in;
  return gone;
}

departure registry::leave(endpoint& session) {
  departure gone;
  std::lock_guard lock(mutex_);
  // The ids are copied first because drop_id() erases from ids_, which would invalidate the loop's
  // iterator.
  std::vector<std::string> ids;
  for (const auto& [id, holder] : ids_) {
    if (holder.session == &session) ids.push_back(id);
  }
  for (const auto& id : ids) drop_id(id, gone);
  // Must come after the drops, which look sessions up to lower their call counts.
  sessions_.erase(&session);
  return gone;
}

// Removes one id from every table and adds to `gone` what others must be told. The order matters:
// notices are gathered from the call and relay tables before their entries are erased. Logged-in
// counts are left to the caller.
void registry::drop_id(const std::string& id, departure& gone) {
  const auto dropped = ids_.find(id);
  if (dropped == ids_.end()) return;
  // Taken out before the erase, because both the relay index and the notices below still need it.
  const std::string relay_peer = std::move(dropped->second.relay_peer);
  const bool was_reserved = dropped->second.reserved;
  ids_.erase(dropped);
  forget_relay_id(id, relay_peer);
  // A relay end that goes ends its relay: the other end, if held, is told. A relay id's
  // other end is the caller it was handed out for; a caller's, every relay id handed out for it.
  if (!was_reserved) {
    // A non-empty peer means this is a relay id. Its caller is told directly if held here;
    // otherwise the pair goes to the cluster.
    if (!relay_peer.empty()) {
      if (const auto peer = ids_.find(relay_peer); peer != ids_.end()) {
        tell_peer_left(relay_peer, peer->second, gone.peers_left);
      } else if (clustered_) {
        gone.relays.emplace_back(id, relay_peer);
      }
    }
    // The id may itself be a caller with several relay ids handed out for it; each one that is
    // logged in gets its own notice.
    if (const auto mine = relay_ids_for_.find(id); mine != relay_ids_for_.end()) {
      for (const auto& relay_id : mine->second) {
        if (const auto end = ids_.find(relay_id); end != ids_.end())
          tell_peer_left(relay_id, end->second, gone.peers_left);
      }
      relay_ids_for_.erase(mine);
    }
    // The same for relay ids held on other instances, known only from their relay replies.
    if (const auto remote = remote_relay_ends_.find(id); remote != remote_relay_ends_.end()) {
      for (const auto& [end, instance] : remote->second) {
        if (clustered_ && !ids_.contains(end)) gone.relays.emplace_back(id, end);
      }
      remote_relay_ends_.erase(remote);
    }
  }
  if (clustered_) {
    gone.ids.push_back(id);
    // Pairs are reported only where the other party is not held here; calls between two local ids
    // are settled by the cleanup below.
    if (const auto callees = callees_.find(id); callees != callees_.end()) {
      for (const auto& callee : callees->second) {
        if (!ids_.contains(callee)) gone.calls.emplace_back(id, callee);
      }
    }
    if (const auto callers = callers_.find(id); callers != callers_.end()) {
      for (const auto& [caller, connection] : callers->second) {
        if (!ids_.contains(caller)) gone.calls.emplace_back(id, caller);
      }
    }
  }
  // Calls this id placed: each is removed from the callee's side, and the connection that opened
  // it gets its call back.
  if (const auto callees = callees_.find(id); callees != callees_.end()) {
    for (const auto& callee : callees->second) {
      auto& callers = callers_[callee];
      if (const auto call = callers.find(id); call != callers.end()) {
        // A caller on another instance is stored with a null connection, which matches no session,
        // so nothing is lowered for it.
        if (const auto s = sessions_.find(call->second); s != sessions_.end()) --s->second.calls;
        callers.erase(call);
      }
      if (callers.empty()) callers_.erase(callee);
    }
    callees_.erase(callees);
  }
  // Calls placed to this id: the callers' connections get their calls back, and the id leaves each
  // caller's set of callees.
  if (const auto callers = callers_.find(id); callers != callers_.end()) {
    for (const auto& [caller, connection] : callers->second) {
      if (const auto s = sessions_.find(connection); s != sessions_.end()) --s->second.calls;
      if (const auto callees = callees_.find(caller); callees != callees_.end()) {
        callees->second.erase(id);
        if (callees->second.empty()) callees_.erase(callees);
      }
    }
    callers_.erase(callers);
  }
  // A flow with packets still in the server keeps its count, for this id's next login.
  if (const auto flow = flows_.find(id); flow != flows_.end()) {
    if (flow->second->orphan()) flows_.erase(flow);
  }
}

void registry::forget_relay_id(const std::string& id, const std::string& peer) {
  if (peer.empty()) return;
  const auto ids = relay_ids_for_.find(peer);
  if (ids == relay_ids_for_.end()) return;
  ids->second.erase(id);
  if (ids->second.empty()) relay_ids_for_.erase(ids);
}

void registry::tell_peer_left(const std::string& peer, const holder& held,
                              std::vector<peer_left>& told) {
  // A reserved end has not logged in yet, so there is no client using it to tell.
  if (held.reserved) return;
  told.push_back({held.session->weak(), budget_packet(peer, kPeerLeftBudget)});
}

bool registry::holds(const std::string& id, const endpoint& session) const {
  std::lock_guard lock(mutex_);
  const auto it = ids_.find(id);
  return it != ids_.end() && it->second.session == &session && !it->second.reserved;
}

bool registry::holds_id(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = ids_.find(id);
  return it != ids_.end() && !it->second.reserved;
}

std::vector<std::shared_ptr<endpoint>> registry::holders() const {
  std::lock_guard lock(mutex_);
  std::unordered_set<endpoint*> seen;
  std::vector<std::shared_ptr<endpoint>> out;
  for (const auto& [id, holder] : ids_) {
    // A session holding several ids is returned once, and one already expiring is skipped below.
    if (!seen.insert(holder.session).second) continue;
    if (auto session = holder.session->weak().lock()) out.push_back(std::move(session));
  }
  return out;
}

// A call is stored in one direction but lets messages pass both ways, so both are looked up.
bool registry::in_call(const std::string& a, const std::string& b) const {
  const auto callers = callers_.find(a);
  if (callers != callers_.end() && callers->second.contains(b)) return true;
  const auto callers_of_b = callers_.find(b);
  return callers_of_b != callers_.end() && callers_of_b->second.contains(a);
}

// Tries the cases in order: a recipient here, one perhaps on another instance, then an offer that
// may open a call. An empty route means the message is dropped, with no reason given.
route registry::route_signal(int type, const std::string& sender_id,
                             const std::string& recipient_id, endpoint& sender) {
  std::lock_guard lock(mutex_);
  const auto from = ids_.find(sender_id);
  if (from == ids_.end()) return {};
  auto to = ids_.find(recipient_id);
  const bool reserved_here = to != ids_.end() && to->second.reserved;
  // Treated as absent, but reserved_here is remembered so the message is not passed to the cluster
  // for an id this instance owns.
  if (reserved_here) to = ids_.end();
  // A session leaves under this lock before it is freed, so the pointer is valid here; it
  // may already be expiring, in which case there is nobody to deliver to.
  const auto recipient = [&] { return route{to->second.session->weak().lock()}; };
  const std::string& from_peer = from->second.relay_peer;
  // Held on another instance, if anywhere. Its instance knows whether it is a relay id and
  // with whom, and checks what this one cannot.
  const bool elsewhere = clustered_ && to == ids_.end() && !reserved_here;
  const auto remote = [&] { return route{nullptr, true, from_peer}; };
  if (to != ids_.end()) {
    if (sender_id == recipient_id) return recipient();
    const std::string& to_peer = to->second.relay_peer;
    if (!from_peer.empty() || !to_peer.empty()) {
      // Each end that is a relay id must name the other as its peer, and at least one must be. For
      // relay id r handed out for c, r to c and c to r pass; r to x fails the first condition and
      // x to r the second.
      const bool pair = (from_peer.empty() || from_peer == recipient_id) &&
                        (to_peer.empty() || to_peer == sender_id) &&
                        (from_peer == recipient_id || to_peer == sender_id);
      return pair ? recipient() : route{};
    }
    if (in_call(sender_id, recipient_id)) return recipient();
  } else if (elsewhere) {
    if (!from_peer.empty()) return from_peer == recipient_id ? remote() : route{};
    if (in_call(sender_id, recipient_id)) return remote();
    // Perhaps a relay id handed out for the sender: its holder decides.
    if (type != signal_type::kOffer) return remote();
  }
  // Only an offer gets past here, and not from a relay id, which may talk to its peer alone.
  if (type != signal_type::kOffer || !from_peer.empty()) return {};
  // An offer opens a call. It costs one of the address's calls whether anyone holds the id
  // or not, so a scan of ids is as slow as calling them.
  if (!sender.take_call()) return {};
  if (!elsewhere && (to == ids_.end() || !to->second.relay_peer.empty())) return {};
  auto& callers = callers_[recipient_id];
  auto& mine = sessions_[&sender];
  // The same limit bounds the callee's callers and the calls placed by all ids of the sender's
  // connection, so logging in more ids does not raise it.
  if (callers.size() >= limits_.calls_per_id || mine.calls >= limits_.calls_per_id) {
    // The lookup above may have just created this entry; left in place, refused offers would fill
    // the table with empty sets.
    if (callers.empty()) callers_.erase(recipient_id);
    return {};
  }
  // The connection is stored with the call so that ending it lowers the count that was raised
  // here.
  callers.emplace(sender_id, &sender);
  callees_[sender_id].insert(recipient_id);
  ++mine.calls;
  return elsewhere ? remote() : recipient();
}

route registry::route_relay(const std::string& sender_id, const std::string& recipient_id) {
  std::lock_guard lock(mutex_);
  const auto from = ids_.find(sender_id);
  const auto to = ids_.find(recipient_id);
  if (from == ids_.end()) return {};
  const std::string& from_peer = from->second.relay_peer;
  if (to == ids_.end()) {
    // Its holder elsewhere checks that it is the relay id handed out for the sender.
    const bool maybe_pair = from_peer.empty() || from_peer == recipient_id;
    return clustered_ && maybe_pair ? route{nullptr, true, from_peer} : route{};
  }
  if (to->second.reserved) return {};
  const std::string& to_peer = to->second.relay_peer;
  // Exactly the two ends of one relay: a relay id and the caller it was handed out for.
  const bool pair =
      (from_peer == recipient_id && to_peer.empty()) || (to_peer == sender_id && from_peer.empty());
  if (!pair) return {};
  return route{to->second.session->weak().lock()};
}

// The receiving half of route_signal() for a sender on another instance. The sender's relay peer
// has to be passed in, because this instance has no holder entry for it.
std::shared_ptr<endpoint> registry::route_remote_signal(int type, const std::string& sender_id,
                                                        const std::string& recipient_id,
                                                        const std::string& sender_peer,
                                                        const std::string& origin) {
  std::lock_guard lock(mutex_);
  const auto to = ids_.find(recipient_id);
  // An id held here, even if only reserved, cannot also be the sender on another instance, so such
  // a message is dropped.
  if (to == ids_.end() || to->second.reserved || ids_.contains(sender_id)) return nullptr;
  const auto recipient = [&] { return to->second.session->weak().lock(); };
  const std::string& to_peer = to->second.relay_peer;
  if (!sender_peer.empty() || !to_peer.empty()) {
    const bool pair = (sender_peer.empty() || sender_peer == recipient_id) &&
                      (to_peer.empty() || to_peer == sender_id) &&
                      (sender_peer == recipient_id || to_peer == sender_id);
    if (!pair) return nullptr;
    // The relay id's own instance vouches that it was handed out for the recipient.
    if (type == signal_type::kRelayReply && sender_peer == recipient_id) {
      auto& ends = remote_relay_ends_[recipient_id];
      if (ends.size() < limits_.ids_per_connection || ends.contains(sender_id)) {
        ends[sender_id] = origin;
      }
    }
    return recipient();
  }
  if (in_call(sender_id, recipient_id)) return recipient();
  if (type != signal_type::kOffer) return nullptr;
  // The caller's instance spent its address's call and counted it against its connection.
  auto& callers = callers_[recipient_id];
  if (callers.size() >= limits_.calls_per_id) {
    if (callers.empty()) callers_.erase(recipient_id);
    return nullptr;
  }
  // The null connection marks a call counted elsewhere, so ending it lowers no count here.
  callers.emplace(sender_id, nullptr);
  callees_[sender_id].insert(recipient_id);
  return recipient();
}

// The pair rule of route_relay(), with the sender's peer supplied by its instance.
std::shared_ptr<endpoint> registry::route_remote_relay(const std::string& sender_id,
                                                       const std::string& recipient_id,
                                                       const std::string& sender_peer) {
  std::lock_guard lock(mutex_);
  const auto to = ids_.find(recipient_id);
  if (to == ids_.end() || to->second.reserved) return nullptr;
  const std::string& to_peer = to->second.relay_peer;
  const bool pair = (sender_peer == recipient_id && to_peer.empty()) ||
                    (to_peer == sender_id && sender_peer.empty());
  return pair ? to->second.session->weak().lock() : nullptr;
}

// Ends the call in this direction only, in both tables; does nothing if there is none. Sets left
// empty are removed with it.
void registry::end_call(const std::string& caller, const std::string& callee) {
  if (const auto callers = callers_.find(callee); callers != callers_.end()) {
    if (const auto call = callers->second.find(caller); call != callers->second.end()) {
      if (const auto s = sessions_.find(call->second); call->second && s != sessions_.end()) {
        --s->second.calls;
      }
      callers->second.erase(call);
    }
    if (callers->second.empty()) callers_.erase(callers);
  }
  if (const auto callees = callees_.find(caller); callees != callees_.end()) {
    callees->second.erase(callee);
    if (callees->second.empty()) callees_.erase(callees);
  }
}

std::vector<peer_left> registry::end_remote_call(const std::string& gone, const std::string& peer,
                                                 bool relay) {
  std::vector<peer_left> told;
  std::lock_guard lock(mutex_);
  end_remote(gone, peer, relay, told);
  return told;
}

void registry::end_remote(const std::string& gone, const std::string& peer, bool relay,
                          std::vector<peer_left>& told) {
  if (ids_.contains(gone)) return;  // logged in here since: its calls are its own now
  // Either side may have placed the call, so both directions are ended.
  end_call(gone, peer);
  end_call(peer, gone);
  if (!relay) return;
  const auto held = ids_.find(peer);
  if (held == ids_.end()) return;
  // Only the two ends of one relay, as this instance knows them.
  bool ends = held->second.relay_peer == gone;
  // Cleared so that instance_gone() does not end this relay again.
  if (ends) held->second.peer_instance.clear();
  if (const auto remote = remote_relay_ends_.find(peer); remote != remote_relay_ends_.end()) {
    // The erase stands first so that it runs even when `ends` is already true.
    ends = remote->second.erase(gone) > 0 || ends;
    if (remote->second.empty()) remote_relay_ends_.erase(remote);
  }
  if (ends) tell_peer_left(peer, held->second, told);
}

std::vector<peer_left> registry::instance_gone(const std::string& instance) {
  std::vector<peer_left> told;
  // Pairs are collected before any is ended, because end_remote() erases from the remote ends
  // being walked.
  std::lock_guard lock(mutex_);
  // (gone end, end held here) for every relay whose other end that instance held.
  std::vector<std::pair<std::string, std::string>> ends;
  for (const auto& [id, held] : ids_) {
    if (held.peer_instance == instance) ends.emplace_back(held.relay_peer, id);
  }
  for (const auto& [id, remote] : remote_relay_ends_) {
    for (const auto& [end, holder_instance] : remote) {
      if (holder_instance == instance) ends.emplace_back(end, id);
    }
  }
  for (const auto& [gone, peer] : ends) end_remote(gone, peer, true, told);
  return told;
}

std::string registry::reserve_relay_id(endpoint& holder, const std::string& peer_id,
                                       const std::string& peer_instance) {
  std::lock_guard lock(mutex_);
  std::string id = random_id();
  while (ids_.contains(id)) id = random_id();
  // Entering the id at once makes login() refuse it to other connections and keeps it from being
  // drawn again.
  ids_.emplace(id, registry::holder{&holder, true, peer_id, peer_instance});
  relay_ids_for_[peer_id].insert(id);
  auto& reserved = sessions_[&holder].reserved;
  reserved.push_back(id);
  // A connection that never logs in what it is handed must not grow the registry unbounded.
  if (reserved.size() > limits_.ids_per_connection) {
    if (const auto oldest = ids_.find(reserved.front()); oldest != ids_.end()) {
      forget_relay_id(oldest->first, oldest->second.relay_peer);
      ids_.erase(oldest);
    }
    reserved.pop_front();
  }
  return id;
}

// Returns the sender's existing flow if there is one, so packets still in the server keep counting
// after a new login; the flow is only handed the new connection.
std::shared_ptr<relay_flow> registry::flow(const std::string& sender_id, endpoint& sender) {
  std::lock_guard lock(mutex_);
  auto& flow = flows_[sender_id];
  if (!flow) {
    // Weak, because the registry owns the flow and a shared pointer in its callback would keep
    // both alive for good. It needs the registry itself to be owned by a shared_ptr.
    std::weak_ptr<registry> self = weak_from_this();
    flow = std::make_shared<relay_flow>(sender_id, sender.weak(), limits_.relay_window,
                                        [self](relay_flow& drained) {
                                          if (const auto registry = self.lock()) {
                                            registry->forget_flow(drained);
                                          }
                                        });
  } else {
    flow->adopt(sender.weak());
  }
  return flow;
}

// Runs from a flow's callback and takes the lock itself, so it must not be reached with mutex_
// held.
void registry::forget_flow(relay_flow& drained) {
  std::lock_guard lock(mutex_);
  const auto it = flows_.find(drained.sender_id());
  // Checked again under the lock: the id may by now have a different flow, or this one may have
  // been adopted by a new login.
  if (it != flows_.end() && it->second.get() == &drained && drained.drained_orphan()) {
    flows_.erase(it);
  }
}

}  // namespace skiffly::server
