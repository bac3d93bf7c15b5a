// Where every message goes, and the one way each kind is delivered. A signalling message or a
// relay packet, from a client here or from another instance, is checked against the registry
// (who may talk to whom), then delivered to a connection here or handed to the cluster for
// the instance that holds its recipient. Ids leaving, here or on a gone instance, are told
// from here too.
//
// The connections read, write and account for bytes; the cluster carries messages between
// instances and hands what it hears to this router (its inbox); the registry keeps the ids.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster.hpp"
#include "cluster_inbox.hpp"
#include "core/result.hpp"
#include "endpoint.hpp"
#include "limits.hpp"
#include "memory_gate.hpp"
#include "registry.hpp"
#include "relay_packet.hpp"
#include "signal_message.hpp"

namespace skiffly::server {

// What became of a client's message, for its connection to act on: delivered to a connection
// here, handed to the cluster, dropped, or refused because it would overflow its recipient's
// queue.
enum class delivery { here, elsewhere, dropped, overflow };

// A relay packet read by a client's connection, handed over where it lies.
struct relay_read {
  relay_header header;
  // Its bytes in the connection's read buffer, the type byte already RELAY_DATA_IN.
  std::string_view bytes;
  // Charges its bytes to the sending connection, once it goes somewhere.
  std::function<std::vector<gate_charge>()> charge;
  // Its bytes as a buffer of their own, for a recipient's queue here.
  std::function<relay_bytes()> take;
};

class router final : public cluster_inbox {
 public:
  router(const server_limits& limits, std::shared_ptr<memory_gate> relay_gate);

  // Joins the cluster `link`, before the server takes connections.
  void set_cluster(std::shared_ptr<cluster> link);
  bool clustered() const { return cluster_ != nullptr; }

  // ---- a client here ----
  Status login(const std::string& id, endpoint& session);
  // In a cluster: claims `id`, just logged in here, cluster-wide; `done` gets an empty text
  // when the id is this instance's, else the login's refusal.
  void claim(const std::string& id, std::function<void(std::string)> done);
  void logout(const std::string& id, endpoint& session);
  // Everything of a closing connection.
  void leave(endpoint& session);
  bool holds(const std::string& id, const endpoint& session) const;
  // A signalling message from `sender`, whose id it holds.
  delivery signal(const signal_message& message, endpoint& sender);
  // A relay packet from `sender`, whose id it holds. Its budget packet, when one is due, goes
  // to the sender.
  delivery relay(const relay_read& packet, endpoint& sender);

  // ---- another instance (cluster_inbox) ----
  void signal_from(const std::string& recipient_id, const std::string& origin,
                   const std::string& sender_peer, std::string_view text) override;
  void relay_from(const std::string& recipient_id, const std::string& sender_id,
                  const std::string& sender_peer, relay_bytes packet,
                  std::unique_ptr<relay_ticket> ticket) override;
  void left(const std::string& gone, const std::string& peer, bool relay) override;
  void instance_gone(const std::string& instance) override;
  bool holds_id(const std::string& id) const override;
  void drop_holders(const std::string& why) override;

 private:
  // The one delivery of a signalling message to a connection here: a relay request gets the
  // relay id made for it (its caller held on instance `origin`, empty for here), an accepted
  // relay its recipient's opening budget right behind it. False when it would overflow the
  // recipient's queue.
  bool deliver_signal(const signal_message& message, endpoint& recipient,
                      const std::string& origin);
  // The one delivery of a relay packet to a connection here: held against the server's relay
  // memory on top of `charges`, and queued with its ticket. False when it would overflow the
  // recipient's queue.
  bool deliver_relay(endpoint& recipient, relay_bytes packet, std::vector<gate_charge> charges,
                     std::unique_ptr<relay_ticket> ticket);
  // Charges `size` bytes to the server's relay memory, on top of `charges`.
  std::vector<gate_charge> hold_relay(std::size_t size, std::vector<gate_charge> charges);
  // Tells what ids leaving left to tell: relay ends here, and the cluster.
  void tell(departure gone);
  static void tell(std::vector<peer_left>&& peers);

  const std::shared_ptr<registry> registry_;
  const std::shared_ptr<memory_gate> relay_gate_;
  std::shared_ptr<cluster> cluster_;
};

}  // namespace skiffly::server
