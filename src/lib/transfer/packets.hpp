// Transfer packets, sender to recipient, as the page frames them: newFile (type 0 and the
// file's record as JSON) and fileData (type 1, the chunk index as u64 big-endian, the chunk);
// how a file is cut into data packets on each kind of channel, and where a resumed one starts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace skiffly::transfer {

constexpr std::int8_t kNewFile = 0;
constexpr std::int8_t kFileData = 1;
constexpr std::size_t kFileDataHeaderBytes = 9;

constexpr std::size_t kChunkBytes = 16384;
// The page's relay sender gathers chunks in a buffer of 32 and sends it when the next full
// chunk would fill it: a packet during a file holds 31 chunks, the file's last up to one less
// than 32.
constexpr std::size_t kRelayGatherBytes = 32 * kChunkBytes;
constexpr std::size_t kRelayPacketBytes = kRelayGatherBytes - kChunkBytes;

enum class ChannelKind { data_channel, relay };

struct FileInfo {
  std::string relative_path;
  std::string name;
  std::uint64_t size = 0;
  std::string type;
};

// The record's JSON text as the page's JSON.stringify writes it, members in wire order. A
// stream that starts past byte 0 says where as a last member, `offset`.
std::string file_info_json(const FileInfo& info, std::uint64_t offset = 0);

Bytes new_file_packet(const FileInfo& info, std::uint64_t offset = 0);
std::array<std::uint8_t, kFileDataHeaderBytes> file_data_header(std::uint64_t index);

// The length of the data packet that starts `remaining` bytes before the end of the file.
// An empty file, like a stream that starts at the file's end, has one empty packet; a packet
// that leaves nothing behind is the last.
std::size_t next_packet_bytes(ChannelKind kind, std::uint64_t remaining);

// Every data packet but a file's last holds one unit (a relay file's last may hold more), so
// packet N starts at byte N units on either kind, and a stream can start at any whole unit
// with the index the packet there has.
std::uint64_t packet_unit(ChannelKind kind);
// Where a stream asked to start at byte `offset` starts: the unit that holds that byte.
std::uint64_t unit_start(ChannelKind kind, std::uint64_t offset);

}  // namespace skiffly::transfer
