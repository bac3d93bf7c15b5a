// Minisign public keys and signatures, and their verification (Ed25519 through OpenSSL).
// Both signature algorithms are accepted: "Ed" signs the file itself, "ED" signs the file's
// BLAKE2b-512 digest (what current minisign makes by default).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace skiffly::updater {

using KeyId = std::array<std::uint8_t, 8>;

// Upper-case hex of a key id as minisign shows it (the bytes read as a little-endian number).
std::string key_id_text(const KeyId& id);

// Standard base64 with padding; whitespace around the text is ignored.
Result<std::string> decode_base64(std::string_view text);

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a minisign public-key file (comment line, then key line), or its key line alone.
  static Result<PublicKey> parse(std::string_view text);
  // The configured form: the public-key file's text, base64-encoded once more.
  static Result<PublicKey> from_setting(std::string_view base64_file);
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // The text of a minisign signature file (four lines).
  static Result<Signature> parse(std::string_view text);
  // The manifest's form: the signature file's text, base64-encoded.
  static Result<Signature> from_base64(std::string_view base64_file);
};

// Checks that `signature` was made over `data` by `key`, trusted comment included.
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

}  // namespace skiffly::updater
