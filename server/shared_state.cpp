/*
 * Builds the parts that the server's connections share, and reports how much relay memory is held.
 */
#include "shared_state.hpp"

namespace skiffly::server {

// Members are built in declaration order, so relay_gate_ exists before router_ takes it; both then
// count against that one gate.
shared_state::shared_state(server_limits limits, std::optional<share_page> page)
    : limits_(limits),
      page_(std::move(page)),
      connections_(std::make_shared<connection_table>(
          limits.max_connections, limits.max_connections_per_address, limits.calls_per_minute)),
      read_gate_(std::make_shared<memory_gate>(limits.read_memory)),
      relay_gate_(std::make_shared<memory_gate>(limits.relay_memory)),
      signal_gate_(std::make_shared<memory_gate>(limits.signal_memory)),
      router_(std::make_shared<router>(limits, relay_gate_)) {}

relay_stats shared_state::stats() const {
  return {relay_gate_->used(), relay_gate_->peak()};
}

}  // namespace skiffly::server
