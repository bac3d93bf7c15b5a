/*
 * Routes messages in two steps: the registry decides whether the two ids may talk and where the
 * recipient is, then the message goes to an endpoint here or to the cluster. signal() and relay()
 * take what clients here send, signal_from() and relay_from() what other instances forward, and
 * local delivery from either side ends in the same deliver_signal() and deliver_relay().
 * Departures come back from the registry as lists that tell() passes on. A relay packet travels
 * with its memory charges and a ticket or flow, so its accounting follows it.
 */
#include "router.hpp"

#include "core/log.hpp"
#include "ids.hpp"

namespace skiffly::server {

namespace {

// Invalid UTF-8 becomes U+FFFD; the library's default handler would throw on it.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A RELAY_REPLY that accepts the relay: both ends get their opening budgets.
bool accepts_relay(const signal_message& message) {
  // Only the JSON boolean true accepts: the number 1 and the string "true" compare unequal, and a
  // missing field is no acceptance.
  const auto success = message.body.find("success");
  return message.type == signal_type::kRelayReply && success != message.body.end() &&
         *success == true;
}

}  // namespace

router::router(const server_limits& limits, std::shared_ptr<memory_gate> relay_gate)
    : registry_(std::make_shared<registry>(limits)), relay_gate_(std::move(relay_gate)) {}

// cluster_ is a plain pointer read without a lock, so it must be set before other threads use the
// router.
void router::set_cluster(std::shared_ptr<cluster> link) {
  cluster_ = std::move(link);
  registry_->set_clustered();
}

// ---- a client here ------------------------------------------------------------------------

Status router::login(const std::string& id, endpoint& session) {
  return registry_->login(id, session);
}

void router::claim(const std::string& id, std::function<void(std::string)> done) {
  cluster_->claim(id, std::move(done));
}

void router::logout(const std::string& id, endpoint& session) {
  tell(registry_->logout(id, session));
}

void router::leave(endpoint& session) {
  tell(registry_->leave(session));
}

bool router::holds(const std::string& id, const endpoint& session) const {
  return registry_->holds(id, session);
}

delivery router::signal(const signal_message& message, endpoint& sender) {
  const auto to = registry_->route_signal(message.type, message.id, message.recipient_id, sender);
  if (!to.local && !to.remote) {
    // Unknown, or not in a call with the sender: the same silence either way.
    if (log::enabled()) {
      log::debug("[server] dropped a message of type " + std::to_string(message.type) + " from " +
                 message.id + " to " + message.recipient_id);
    }
    return delivery::dropped;
  }
  // An accepted relay: both ends make their relay channel on reading this exchange, each
  // believing itself unlimited until a budget arrives, so each gets its opening budget right
  // behind it on its own connection.
  if (accepts_relay(message)) sender.notify(true, registry_->flow(message.id, sender)->open());
  if (to.remote) {
    // To the instance that holds the recipient, as the sender wrote it: there, signal_from()
    // checks it under the same rules and delivers it.
    cluster_->send_signal(message.recipient_id, to.relay_peer, dump(message.body));
    return delivery::elsewhere;
  }
  return deliver_signal(message, *to.local, {}) ? delivery::here : delivery::overflow;
}

delivery router::relay(const relay_read& packet, endpoint& sender) {
  const relay_header& header = packet.header;
  const auto to = registry_->route_relay(header.sender_id, header.recipient_id);
  if (!to.local && !to.remote) {
    if (log::enabled()) {
      log::debug("[server] dropped a relay packet from " + header.sender_id + " to " +
                 header.recipient_id);
    }
    return delivery::dropped;
  }
  // admit() counts the packet as received before a ticket exists that could release it; in the
  // other order held() could fall below zero.
  const auto flow = registry_->flow(header.sender_id, sender);
  const auto budget = flow->admit();
  auto charges = packet.charge();
  bool queued = true;
  if (to.remote) {
    // To the instance that holds the recipient (relay_from() there), published straight from
    // the read buffer: the link copies nothing it does not send.
    cluster_->send_relay(header.recipient_id, to.relay_peer, packet.bytes, flow,
                         hold_relay(packet.bytes.size(), std::move(charges)));
  } else {
    queued = deliver_relay(*to.local, packet.take(), std::move(charges), ticket_for(flow));
  }
  // admit() has already raised the limit for this grant, so the sender is told of it even when the
  // queue refused the packet.
  if (budget) sender.notify(true, *budget);
  if (!queued) return delivery::overflow;
  return to.remote ? delivery::elsewhere : delivery::here;
}

// ---- another instance ---------------------------------------------------------------------

void router::signal_from(const std::string& recipient_id, const std::string& origin,
                         const std::string& sender_peer, std::string_view text) {
  // The recipient named in the text must be the one the message was addressed to, since routing
  // goes by the latter. An empty sender_peer is accepted; any other must be a valid id.
  auto message = parse_signal(text);
  if (!message || message->recipient_id != recipient_id || message->type < signal_type::kOffer ||
      (!sender_peer.empty() && !valid_id(sender_peer))) {
    log::warn("[cluster] instance " + origin + " sent a malformed message");
    return;
  }
  const auto recipient =
      registry_->route_remote_signal(message->type, message->id, recipient_id, sender_peer, origin);
  if (!recipient) {
    if (log::enabled()) {
      log::debug("[cluster] dropped a message of type " + std::to_string(message->type) + " from " +
                 message->id + " to " + recipient_id);
    }
    return;
  }
  if (!deliver_signal(*message, *recipient, origin)) {
    // Its sender is on another instance, which cannot be told to close it: dropped.
    log::warn("[cluster] a message from " + message->id + " overflowed " + recipient_id +
              "'s queue and was dropped");
  }
}

void router::relay_from(const std::string& recipient_id, const std::string& sender_id,
                        const std::string& sender_peer, relay_bytes packet,
                        std::unique_ptr<relay_ticket> ticket) {
  const auto recipient = registry_->route_remote_relay(sender_id, recipient_id, sender_peer);
  if (!recipient) {
    if (log::enabled()) {
      log::debug("[cluster] dropped a relay packet from " + sender_id + " to " + recipient_id);
    }
    // Returning destroys the ticket, still unmarked, so its callback learns that the packet was
    // not delivered.
    return;
  }
  // The charges start empty because no client connection here read this packet; only the relay
  // gate is charged for it.
  if (!deliver_relay(*recipient, std::move(packet), {}, std::move(ticket))) {
    log::warn("[cluster] relay packets from " + sender_id + " overflowed " + recipient_id +
              "'s queue; dropped");
  }
}

void router::left(const std::string& gone, const std::string& peer, bool relay) {
  tell(registry_->end_remote_call(gone, peer, relay));
}

void router::instance_gone(const std::string& instance) {
  tell(registry_->instance_gone(instance));
}

bool router::holds_id(const std::string& id) const {
  return registry_->holds_id(id);
}

void router::drop_holders(const std::string& why) {
  for (const auto& session : registry_->holders()) session->drop(why);
}

// ---- delivery -----------------------------------------------------------------------------

bool router::deliver_signal(const signal_message& message, endpoint& recipient,
                            const std::string& origin) {
  Json delivered = delivered_form(message);
  if (message.type == signal_type::kRelayRequest) {
    // Reserved before the text is dumped, because the recipient learns the id from this message.
    delivered["newRtcSessionId"] = registry_->reserve_relay_id(recipient, message.id, origin);
  }
  // A refused reply ends here, ahead of open(), so no opening grant is counted for a recipient
  // that never got the reply.
  if (!recipient.deliver_text(dump(delivered))) return false;
  if (accepts_relay(message)) {
    // This flow belongs to the recipient, which is the sender of the packets going the other way.
    recipient.notify(true, registry_->flow(message.recipient_id, recipient)->open());
  }
  return true;
}

bool router::deliver_relay(endpoint& recipient, relay_bytes packet,
                           std::vector<gate_charge> charges, std::unique_ptr<relay_ticket> ticket) {
  // Read before the move: function arguments have no fixed order of evaluation, so a size taken
  // inside the call could come from an emptied buffer.
  const std::size_t size = packet.bytes.size();
  return recipient.deliver_relay(std::move(packet), hold_relay(size, std::move(charges)),
                                 std::move(ticket));
}

std::vector<gate_charge> router::hold_relay(std::size_t size, std::vector<gate_charge> charges) {
  // The amount taken and the charge must match. For a 1000-byte packet the gate takes 1000, and
  // one charge of 1000 joins those passed in.
  relay_gate_->take(size);
  charges.emplace_back(relay_gate_, size);
  return charges;
}

void router::tell(departure gone) {
  tell(std::move(gone.peers_left));
  // Without a cluster the work ends here: the remaining lists are only for other instances.
  if (!cluster_) return;
  for (auto& id : gone.ids) cluster_->forget(std::move(id));
  for (auto& [id, peer] : gone.calls) cluster_->send_left(id, peer, false);
  for (auto& [id, peer] : gone.relays) cluster_->send_left(id, peer, true);
}

void router::tell(std::vector<peer_left>&& peers) {
  for (auto& [end, packet] : peers) {
    // An endpoint that no longer exists makes lock() return null, and its packet is discarded.
    if (const auto session = end.lock()) session->notify(true, std::move(packet));
  }
}

}  // namespace skiffly::server
