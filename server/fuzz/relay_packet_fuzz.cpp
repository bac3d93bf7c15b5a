// libFuzzer target: the relay packet header parser, and the budget packet built for its ids,
// whose budget must read back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ids.hpp"
#include "relay_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiffly;
  using namespace skiffly::server;
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  const auto header = parse_relay_data(packet);
  if (!header) return 0;
  if (size < kRelayHeaderBytes || !valid_id(header->recipient_id) || !valid_id(header->sender_id)) {
    __builtin_trap();
  }
  std::int32_t budget = 0;
  if (size >= kBudgetPacketBytes) std::memcpy(&budget, data + kRelayPayloadAt, kRelayBudgetBytes);
  const auto reply = budget_packet(header->sender_id, budget);
  if (reply.size() != kBudgetPacketBytes || reply[0] != kPacketBudget ||
      reply.substr(1, kIdLength) != header->sender_id || read_relay_budget(reply) != budget) {
    __builtin_trap();
  }
  return 0;
}
