// What every connection of the server shares: its limits and memory gates, the table of open
// connections, the share page, and the router that takes their messages where they go.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "connection_table.hpp"
#include "limits.hpp"
#include "memory_gate.hpp"
#include "router.hpp"
#include "share_page.hpp"

namespace skiffly::server {

struct relay_stats {
  std::size_t held_bytes = 0;
  std::size_t peak_held_bytes = 0;
};

class shared_state {
 public:
  shared_state(server_limits limits, std::optional<share_page> page);

  const server_limits& limits() const { return limits_; }
  const std::optional<share_page>& page() const { return page_; }
  connection_table& connections() { return *connections_; }
  const std::shared_ptr<memory_gate>& read_gate() const { return read_gate_; }
  const std::shared_ptr<memory_gate>& relay_gate() const { return relay_gate_; }
  const std::shared_ptr<memory_gate>& signal_gate() const { return signal_gate_; }
  const std::shared_ptr<router>& routing() const { return router_; }

  relay_stats stats() const;

 private:
  const server_limits limits_;
  const std::optional<share_page> page_;
  const std::shared_ptr<connection_table> connections_;
  const std::shared_ptr<memory_gate> read_gate_;
  const std::shared_ptr<memory_gate> relay_gate_;
  const std::shared_ptr<memory_gate> signal_gate_;
  const std::shared_ptr<router> router_;
};

}  // namespace skiffly::server
