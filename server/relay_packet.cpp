#include "relay_packet.hpp"

#include "ids.hpp"

namespace skiffly::server {

Result<relay_header> parse_relay_data(std::string_view packet) {
  if (packet.size() < kRelayHeaderSize) {
    return Error{"malformed relay packet: " + std::to_string(packet.size()) +
                 " bytes, shorter than its 17-byte header"};
  }
  const auto type = static_cast<std::int8_t>(packet[0]);
  if (type != kRelayData) {
    return Error{"malformed relay packet: type " + std::to_string(type) + " is not RELAY_DATA"};
  }
  relay_header header{std::string(packet.substr(1, kIdLength)),
                      std::string(packet.substr(1 + kIdLength, kIdLength))};
  if (!valid_id(header.recipient_id) || !valid_id(header.sender_id)) {
    return Error{"bad id: relay packet ids must be 8 printable ASCII characters"};
  }
  return header;
}

std::string budget_packet(std::string_view id, std::int32_t budget) {
  std::string packet(kRelayHeaderSize + 4, '\0');
  packet[0] = static_cast<char>(kPacketBudget);
  packet.replace(1, kIdLength, id.substr(0, kIdLength));
  packet.replace(1 + kIdLength, kIdLength, id.substr(0, kIdLength));
  const auto value = static_cast<std::uint32_t>(budget);
  for (int i = 0; i < 4; ++i) {
    packet[kRelayHeaderSize + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  }
  return packet;
}

}  // namespace skiffly::server
