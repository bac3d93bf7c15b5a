// Writes the host sender's packets for given files, as they would go onto a channel, so that a
// page test can hold them against the page's own sender.
//
//   skiffly-send-packets data|relay <key as 64 hex digits> <files.json> [<offset>]
//
// files.json: [{"path", "relativePath", "name", "type"}, ...]. <offset>, 0 unless given: the
// byte each file is asked from, as a recipient that holds the bytes before it resumes; the
// packets start at the channel's packet unit that holds it, and a file shorter than it fails.
// Output on stdout: each envelope as a 4-byte big-endian length and its bytes, file after
// file, newFile packet first.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "transfer/file_stream.hpp"

namespace {

using namespace skiffly;
using namespace skiffly::transfer;

int fail(const std::string& text) {
  std::fprintf(stderr, "skiffly-send-packets: %s\n", text.c_str());
  return 1;
}

bool write_envelope(const Bytes& envelope) {
  const auto size = static_cast<std::uint32_t>(envelope.size());
  const unsigned char length[4] = {
      static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  return std::fwrite(length, 1, 4, stdout) == 4 &&
         std::fwrite(envelope.data(), 1, envelope.size(), stdout) == envelope.size();
}

// A decimal byte count, digits only.
std::optional<std::uint64_t> offset_of(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    return fail("usage: skiffly-send-packets data|relay <key hex> <files.json> [<offset>]");
  }
  const std::optional<std::uint64_t> offset = argc == 5 ? offset_of(argv[4]) : std::uint64_t{0};
  if (!offset) return fail("the offset is a whole number of bytes");
  const std::string kind_text = argv[1];
  if (kind_text != "data" && kind_text != "relay") return fail("kind is data or relay");
  const ChannelKind kind = kind_text == "data" ? ChannelKind::data_channel : ChannelKind::relay;
  const std::string hex = argv[2];
  if (hex.size() != 2 * kKeyBytes) return fail("the key is 64 hex digits");
  Bytes key_bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    key_bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  auto key = ShareKey::take(key_bytes);
  if (!key) return fail(key.error().text);
  std::ifstream list_file(argv[3]);
  const Json files = Json::parse(list_file, nullptr, false);
  if (!files.is_array()) return fail("files.json holds no array");
  for (const Json& file : files) {
    const std::string path = file.at("path").get<std::string>();
    std::ifstream sized(path, std::ios::binary | std::ios::ate);
    if (!sized) return fail("cannot open " + path);
    const auto size = static_cast<std::uint64_t>(sized.tellg());
    FileInfo info{file.at("relativePath").get<std::string>(), file.at("name").get<std::string>(),
                  size, file.at("type").get<std::string>()};
    auto sealer = Sealer::create(*key);
    if (!sealer) return fail(sealer.error().text);
    auto stream = FileStream::open(path, std::move(info), kind, std::move(*sealer), 0, *offset);
    if (!stream) return fail(stream.error().text);
    for (;;) {
      Result<Batch> batch = (*stream)->next();
      if (!batch) return fail(batch.error().text);
      for (const Bytes& envelope : batch->envelopes) {
        if (!write_envelope(envelope)) return fail("cannot write the output");
      }
      if (batch->last) break;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the output");
}
