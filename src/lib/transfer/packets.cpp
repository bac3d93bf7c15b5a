#include "transfer/packets.hpp"

namespace skiffly::transfer {

std::string file_info_json(const FileInfo& info, std::uint64_t offset) {
  // An ordered object keeps the members in the order written. nlohmann escapes as
  // JSON.stringify does: the short escapes, other control characters as lower-case \u00xx,
  // and everything else (U+2028, U+2029, DEL) as it stands.
  nlohmann::ordered_json record;
  record["relativePath"] = info.relative_path;
  record["name"] = info.name;
  record["size"] = info.size;
  record["type"] = info.type;
  if (offset > 0) record["offset"] = offset;
  // Names that are not UTF-8 reach the page with U+FFFD, as its decoder would show them.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Bytes new_file_packet(const FileInfo& info, std::uint64_t offset) {
  const std::string text = file_info_json(info, offset);
  Bytes packet;
  packet.reserve(1 + text.size());
  packet.push_back(static_cast<std::uint8_t>(kNewFile));
  packet.insert(packet.end(), text.begin(), text.end());
  return packet;
}

std::array<std::uint8_t, kFileDataHeaderBytes> file_data_header(std::uint64_t index) {
  std::array<std::uint8_t, kFileDataHeaderBytes> header{};
  header[0] = static_cast<std::uint8_t>(kFileData);
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  return header;
}

std::size_t next_packet_bytes(ChannelKind kind, std::uint64_t remaining) {
  if (kind == ChannelKind::data_channel) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkBytes));
  }
  // The gathered packet goes out when a full chunk would bring it to 32 chunks.
  if (remaining >= kRelayGatherBytes) return kRelayPacketBytes;
  return static_cast<std::size_t>(remaining);
}

std::uint64_t packet_unit(ChannelKind kind) {
  return kind == ChannelKind::data_channel ? kChunkBytes : kRelayPacketBytes;
}

std::uint64_t unit_start(ChannelKind kind, std::uint64_t offset) {
  return offset - offset % packet_unit(kind);
}

}  // namespace skiffly::transfer
