#include "bridge/relay_grant.hpp"

namespace skiffly::bridge {

std::optional<RelayGrant> read_relay_grant(const Bytes& frame) {
  constexpr std::size_t header = 1 + 2 * kRelayIdSize;
  if (frame.size() < header + 4 || static_cast<std::int8_t>(frame[0]) != kPacketBudgetType) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | frame[header + i];
  return RelayGrant{std::string(frame.begin() + 1, frame.begin() + 1 + kRelayIdSize),
                    static_cast<std::int32_t>(value)};
}

}  // namespace skiffly::bridge
