// The relay packet layout: type byte, recipient id (bytes 1-8), sender id (bytes 9-16), payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace skiffly::server {

inline constexpr std::int8_t kRelayData = 4;
inline constexpr std::int8_t kRelayDataIn = 14;
inline constexpr std::int8_t kPacketBudget = 99;
inline constexpr std::size_t kRelayHeaderSize = 17;
// The budget that tells a relay end its other end left the server: the relay is over.
inline constexpr std::int32_t kPeerLeftBudget = -1;

struct relay_header {
  std::string recipient_id;
  std::string sender_id;
};

// Reads the header of a packet a client sent; only RELAY_DATA with two valid ids passes.
Result<relay_header> parse_relay_data(std::string_view packet);

// A PACKET_BUDGET packet telling session `id` how many relay packets it may still send.
std::string budget_packet(std::string_view id, std::int32_t budget);

}  // namespace skiffly::server
