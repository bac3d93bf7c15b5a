// The signalling server's relay budget packets (PACKET_BUDGET, core/relay_packet_layout.hpp) as
// the bridge reads them: the sending session's id in the recipient field, then the count that
// replaces the sender's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/relay_packet_layout.hpp"

namespace skiffly::bridge {

struct RelayGrant {
  std::string session;
  std::int32_t budget = 0;
};

// The grant in a binary frame, or nothing for any other frame (or one too short to hold it).
std::optional<RelayGrant> read_relay_grant(const Bytes& frame);

}  // namespace skiffly::bridge
