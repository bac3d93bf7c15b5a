// The signalling server's relay budget packets as the bridge reads them: type 99, the sending
// session's id in the recipient field, then a signed 32-bit big-endian count that replaces the
// sender's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace skiffly::bridge {

constexpr std::int8_t kPacketBudgetType = 99;
constexpr std::size_t kRelayIdSize = 8;

struct RelayGrant {
  std::string session;
  std::int32_t budget = 0;
};

// The grant in a binary frame, or nothing for any other frame (or one too short to hold it).
std::optional<RelayGrant> read_relay_grant(const Bytes& frame);

}  // namespace skiffly::bridge
