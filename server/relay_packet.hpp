// The relay packets the server reads and writes; core/relay_packet_layout.hpp has their layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/relay_packet_layout.hpp"
#include "core/result.hpp"

namespace skiffly::server {

struct relay_header {
  std::string recipient_id;
  std::string sender_id;
};

// Reads the header of a packet a client sent; only RELAY_DATA with two valid ids passes.
Result<relay_header> parse_relay_data(std::string_view packet);

// A PACKET_BUDGET packet telling session `id` how many relay packets it may still send.
std::string budget_packet(std::string_view id, std::int32_t budget);

}  // namespace skiffly::server
