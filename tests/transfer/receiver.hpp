// The test's recipient: opens each envelope with the share's key and checks the packets of one
// file as the page's receiver reads them (a newFile record, then data packets numbered from 0,
// or for a record with an offset from the channel's packet unit that starts there).
#pragma once

#include <openssl/evp.h>

#include <memory>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "transfer/envelope.hpp"
#include "transfer/packets.hpp"

namespace skiffly::transfer::testing {

inline std::string hex(const unsigned char* bytes, unsigned size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// SHA-256 fed in pieces.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void update(const std::uint8_t* data, std::size_t size) {
    EVP_DigestUpdate(context_.get(), data, size);
  }
  std::string hex_digest() const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    EVP_MD_CTX_copy_ex(copy.get(), context_.get());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(copy.get(), out, &size);
    return hex(out, size);
  }

 private:
  std::shared_ptr<EVP_MD_CTX> context_;
};

// The bytes one data packet stands for, as the page's sender numbers its packets: a chunk on a
// data channel, 31 chunks on the relay.
inline std::uint64_t page_packet_unit(ChannelKind kind) {
  return kind == ChannelKind::data_channel ? 16384 : 31 * 16384;
}

struct ReceivedFile {
  Json record;
  std::vector<std::size_t> packet_sizes;  // file bytes per data packet, in arrival order
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> first_index;  // as it arrived
  // The first data packet's index: 0, or the record's offset in packet units.
  std::uint64_t expected_first = 0;
  // The first index the expected one, each after it one past the last.
  bool indices_in_order = true;
  int failures = 0;  // envelopes that did not open or packets that did not parse
  Digest digest;
  bool began = false;

  std::string sha256() const { return digest.hex_digest(); }
};

class Receiver {
 public:
  Receiver(std::shared_ptr<const ShareKey> key, ChannelKind kind)
      : key_(std::move(key)), kind_(kind) {}

  void take(ByteView envelope) {
    Result<Bytes> plain = open_envelope(*key_, envelope);
    if (!plain || plain->empty()) {
      ++current().failures;
      return;
    }
    const auto type = static_cast<std::int8_t>((*plain)[0]);
    if (type == kNewFile) {
      files_.emplace_back();
      ReceivedFile& file = files_.back();
      file.began = true;
      file.record = Json::parse(plain->begin() + 1, plain->end(), nullptr, false);
      raw_records_.emplace_back(plain->begin() + 1, plain->end());
      if (file.record.is_object() && file.record.contains("offset")) {
        if (!file.record["offset"].is_number_unsigned()) {
          ++file.failures;
          return;
        }
        file.expected_first = file.record["offset"].get<std::uint64_t>() / page_packet_unit(kind_);
      }
      return;
    }
    ReceivedFile& file = current();
    if (type != kFileData || plain->size() < kFileDataHeaderBytes) {
      ++file.failures;
      return;
    }
    std::uint64_t index = 0;
    for (int i = 1; i <= 8; ++i) index = (index << 8) | (*plain)[i];
    if (!file.first_index) file.first_index = index;
    if (index != file.expected_first + file.packet_sizes.size()) file.indices_in_order = false;
    const std::size_t size = plain->size() - kFileDataHeaderBytes;
    file.packet_sizes.push_back(size);
    file.bytes += size;
    file.digest.update(plain->data() + kFileDataHeaderBytes, size);
  }

  std::vector<ReceivedFile>& files() { return files_; }
  const std::vector<std::string>& raw_records() const { return raw_records_; }
  std::uint64_t data_bytes() const { return files_.empty() ? 0 : files_.back().bytes; }

 private:
  ReceivedFile& current() {
    if (files_.empty()) files_.emplace_back();
    return files_.back();
  }

  std::shared_ptr<const ShareKey> key_;
  ChannelKind kind_;
  std::vector<ReceivedFile> files_;
  std::vector<std::string> raw_records_;
};

// The packet lengths the page's sender makes for a file of `size` bytes: 16 KiB chunks, one
// packet per chunk on a data channel; on the relay the chunks gathered in a 32-chunk buffer
// that is sent when the next chunk would fill it, and at the end of the file.
inline std::vector<std::size_t> page_packet_sizes(ChannelKind kind, std::uint64_t size) {
  std::vector<std::size_t> chunks;
  for (std::uint64_t at = 0; at < size; at += 16384) {
    chunks.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(16384, size - at)));
  }
  if (kind == ChannelKind::data_channel) {
    if (chunks.empty()) chunks.push_back(0);
    return chunks;
  }
  std::vector<std::size_t> packets;
  std::size_t gathered = 0;
  for (std::size_t chunk : chunks) {
    if (gathered + chunk >= 524288) {
      packets.push_back(gathered);
      gathered = 0;
    }
    gathered += chunk;
  }
  packets.push_back(gathered);
  return packets;
}

// A file's bytes: a pattern that shows a lost, repeated or reordered block.
inline Bytes file_bytes(std::uint64_t size, unsigned seed) {
  Bytes bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// Writes `bytes` to a new file `name` in `dir`.
inline std::filesystem::path write_file(const std::filesystem::path& dir, const std::string& name,
                                        const Bytes& bytes) {
  const std::filesystem::path path = dir / name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

inline std::string sha256_hex(const Bytes& bytes) {
  Digest digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex_digest();
}

}  // namespace skiffly::transfer::testing
