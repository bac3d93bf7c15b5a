// Where a cluster link hands what it hears from the other instances: the router, in the server.
// The link carries messages and knows nothing of who may talk to whom.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "endpoint.hpp"
#include "relay_ticket.hpp"

namespace skiffly::server {

class cluster_inbox {
 public:
  cluster_inbox(const cluster_inbox&) = delete;
  cluster_inbox& operator=(const cluster_inbox&) = delete;
  virtual ~cluster_inbox() = default;

  // Each is called on whichever thread the message arrived on.
  // A signalling message for `recipient_id` (held here) from instance `origin`, its text as
  // the sender wrote it; `sender_peer` is the sender's relay peer as its instance knows it.
  virtual void signal_from(const std::string& recipient_id, const std::string& origin,
                           const std::string& sender_peer, std::string_view text) = 0;
  // A relay packet from `sender_id` for `recipient_id`; `ticket` reports its fate to the
  // sender's instance however the packet leaves.
  virtual void relay_from(const std::string& recipient_id, const std::string& sender_id,
                          const std::string& sender_peer, relay_bytes packet,
                          std::unique_ptr<relay_ticket> ticket) = 0;
  // `gone`, held on another instance, left: its calls with `peer` end; `relay` when the two
  // were the ends of one relay.
  virtual void left(const std::string& gone, const std::string& peer, bool relay) = 0;
  // Instance `instance` was not heard from within the cluster's dead_after: it is gone.
  virtual void instance_gone(const std::string& instance) = 0;

  // Whether `id` is logged in here (not only reserved).
  virtual bool holds_id(const std::string& id) const = 0;
  // The link is lost: every connection holding an id here ends, `why` going to their logs.
  virtual void drop_holders(const std::string& why) = 0;

 protected:
  cluster_inbox() = default;
};

}  // namespace skiffly::server
