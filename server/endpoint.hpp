// A client's connection as the router sees it: what it can be handed, and the calls it spends
// as a sender. websocket_session is the one kind; the router and the relay flows reach a
// connection only through this, so they sit below the session.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memory_gate.hpp"
#include "relay_ticket.hpp"

namespace skiffly::server {

// A relay packet's bytes and what keeps them until they are written: the read buffer of the
// connection that sent it, or the message another instance's link received.
struct relay_bytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

class endpoint {
 public:
  endpoint(const endpoint&) = delete;
  endpoint& operator=(const endpoint&) = delete;
  virtual ~endpoint() = default;

  // The connection, for as long as it lives.
  virtual std::weak_ptr<endpoint> weak() = 0;

  // Thread-safe. A frame from another connection; false, and nothing queued, when it would
  // overflow this connection's queue.
  virtual bool deliver_text(std::string text) = 0;
  // Thread-safe. A relay packet, its charges and its ticket held until it is written or
  // dropped; false, and nothing queued, when it would overflow this connection's queue.
  virtual bool deliver_relay(relay_bytes packet, std::vector<gate_charge> charges,
                             std::unique_ptr<relay_ticket> ticket) = 0;
  // Thread-safe. A frame of the server's own (a budget, a failure report); a connection that
  // lets these overflow its queue is closed.
  virtual void notify(bool binary, std::string bytes) = 0;
  // Thread-safe. Ends the connection at once, `why` going to the log.
  virtual void drop(std::string why) = 0;

  // Spends one of this connection's address's calls.
  virtual bool take_call() = 0;

 protected:
  endpoint() = default;
};

}  // namespace skiffly::server
