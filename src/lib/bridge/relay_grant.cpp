/*
 * Lets read_relay_budget vet the frame's type and length, then cuts the session id out beside the
 * count.
 */
#include "bridge/relay_grant.hpp"

namespace skiffly::bridge {

std::optional<RelayGrant> read_relay_grant(const Bytes& frame) {
  const std::optional<std::int32_t> budget = read_relay_budget(frame);
  if (!budget) return std::nullopt;
  // The budget was read only from a frame of at least 21 bytes, so bytes 1 to 8 exist.
  const auto session = frame.begin() + kRelayRecipientAt;
  return RelayGrant{std::string(session, session + kRelayIdBytes), *budget};
}

}  // namespace skiffly::bridge
