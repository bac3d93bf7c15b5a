// The relay packet as it crosses the signalling server's WebSocket in a binary frame: a type
// byte, the recipient's id, the sender's id, then the payload. A client sends RELAY_DATA; its
// recipient receives it as RELAY_DATA_IN. The server grants each sender its budget in
// PACKET_BUDGET packets: the sender's id in both id fields, then a signed 32-bit big-endian
// count of the packets it may still send.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string_view>

namespace skiffly {

inline constexpr std::int8_t kRelayData = 4;
inline constexpr std::int8_t kRelayDataIn = 14;
inline constexpr std::int8_t kPacketBudget = 99;

inline constexpr std::size_t kRelayIdBytes = 8;
inline constexpr std::size_t kRelayRecipientAt = 1;
inline constexpr std::size_t kRelaySenderAt = kRelayRecipientAt + kRelayIdBytes;
inline constexpr std::size_t kRelayHeaderBytes = kRelaySenderAt + kRelayIdBytes;
// Where the payload starts, in every type of relay packet.
inline constexpr std::size_t kRelayPayloadAt = kRelayHeaderBytes;
static_assert(kRelayHeaderBytes == 17);

inline constexpr std::size_t kRelayBudgetBytes = 4;
inline constexpr std::size_t kBudgetPacketBytes = kRelayPayloadAt + kRelayBudgetBytes;
// The budget that tells a relay end its other end left the server: the relay is over.
inline constexpr std::int32_t kPeerLeftBudget = -1;

// A packet's bytes: a std::string, a Bytes, or a view of either.
template <class Packet>
concept RelayBytes = std::ranges::contiguous_range<Packet> && std::ranges::sized_range<Packet> &&
                     sizeof(std::ranges::range_value_t<Packet>) == 1;

// Writes the type byte and the two ids into the first kRelayHeaderBytes of `packet`. Each id
// is kRelayIdBytes long.
template <RelayBytes Packet>
void write_relay_header(Packet& packet, std::int8_t type, std::string_view recipient_id,
                        std::string_view sender_id) {
  using Byte = std::ranges::range_value_t<Packet>;
  auto* bytes = std::ranges::data(packet);
  bytes[0] = static_cast<Byte>(type);
  std::ranges::copy(recipient_id.substr(0, kRelayIdBytes), bytes + kRelayRecipientAt);
  std::ranges::copy(sender_id.substr(0, kRelayIdBytes), bytes + kRelaySenderAt);
}

// The ids of a packet at least kRelayHeaderBytes long.
inline std::string_view relay_recipient_id(std::string_view packet) {
  return packet.substr(kRelayRecipientAt, kRelayIdBytes);
}
inline std::string_view relay_sender_id(std::string_view packet) {
  return packet.substr(kRelaySenderAt, kRelayIdBytes);
}

// Writes `budget` as a PACKET_BUDGET packet's payload; `packet` is kBudgetPacketBytes long.
template <RelayBytes Packet>
void write_relay_budget(Packet& packet, std::int32_t budget) {
  using Byte = std::ranges::range_value_t<Packet>;
  auto* bytes = std::ranges::data(packet);
  const auto value = static_cast<std::uint32_t>(budget);
  for (std::size_t i = 0; i < kRelayBudgetBytes; ++i) {
    bytes[kRelayPayloadAt + i] = static_cast<Byte>((value >> (24 - 8 * i)) & 0xff);
  }
}

// The budget a PACKET_BUDGET packet carries, or nothing for any other packet or one too short
// to hold it.
template <RelayBytes Packet>
std::optional<std::int32_t> read_relay_budget(const Packet& packet) {
  const auto* bytes = std::ranges::data(packet);
  if (std::ranges::size(packet) < kBudgetPacketBytes ||
      static_cast<std::int8_t>(bytes[0]) != kPacketBudget) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kRelayBudgetBytes; ++i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[kRelayPayloadAt + i]);
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace skiffly
