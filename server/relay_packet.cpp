/*
 * Checks the header of an incoming relay packet and copies out its ids, and builds the budget
 * packets that go back to senders.
 */
#include "relay_packet.hpp"

#include "ids.hpp"

namespace skiffly::server {

static_assert(kIdLength == kRelayIdBytes);

Result<relay_header> parse_relay_data(std::string_view packet) {
  // The length is checked first because packet[0] below has no bounds check of its own.
  if (packet.size() < kRelayHeaderBytes) {
    return Error{"malformed relay packet: " + std::to_string(packet.size()) +
                 " bytes, shorter than its " + std::to_string(kRelayHeaderBytes) + "-byte header"};
  }
  const auto type = static_cast<std::int8_t>(packet[0]);
  if (type != kRelayData) {
    return Error{"malformed relay packet: type " + std::to_string(type) + " is not RELAY_DATA"};
  }
  // The ids become strings of their own, so the header stays usable after the packet's buffer is
  // reused.
  relay_header header{std::string(relay_recipient_id(packet)),
                      std::string(relay_sender_id(packet))};
  if (!valid_id(header.recipient_id) || !valid_id(header.sender_id)) {
    return Error{"bad id: relay packet ids must be 8 printable ASCII characters"};
  }
  return header;
}

std::string budget_packet(std::string_view id, std::int32_t budget) {
  std::string packet(kBudgetPacketBytes, '\0');
  // The session's id fills both the recipient and the sender field.
  write_relay_header(packet, kPacketBudget, id, id);
  write_relay_budget(packet, budget);
  return packet;
}

}  // namespace skiffly::server
