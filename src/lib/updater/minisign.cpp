/*
 * Parses minisign public keys and signature files and checks a signature over a block of data. The
 * parsers cut the text into lines, decode the base64 and copy fixed-size fields only after
 * checking the decoded length. verify then takes the parsed key and signature through three steps:
 * matching key ids, the signature over the data or its digest, and the signature over the trusted
 * comment. It returns Ok only when all three pass. The functions share no mutable state, and
 * failures come back as values.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace skiffly::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: Signature::parse cuts off exactly this length, and
// what remains is the text that was signed.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines without their line endings; a final empty line is dropped.
std::vector<std::string_view> lines(std::string_view text) {
  // The lines are views into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The caller must have checked that bytes holds at least at + N bytes; memcpy does not.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& bytes, std::size_t at) {
  std::memcpy(out.data(), bytes.data() + at, N);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// sig must point to 64 bytes, since no length comes with it.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so no digest is named here and the message is passed in a single
  // call below.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results both count as failure.
  return EVP_DigestVerify(ctx.get(), sig, 64, message.data(), message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    return Error{"could not compute the BLAKE2b-512 digest of the update"};
  }
  return digest;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Goes from the last byte to the first: an id of 34 12 followed by six zero bytes gives
  // 0000000000001234, which is returned as 1234.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xF];
  }
  // Printed as the signing tool prints it: a hex number, without leading zeros.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<std::string> decode_base64(std::string_view text) {
  text = trim(text);
  if (text.size() % 4 != 0) return Error{"invalid base64: length is not a multiple of 4"};
  // Four characters decode to three bytes, which is what EVP_DecodeBlock writes before the padding
  // is taken off.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return Error{"invalid base64"};
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  // For TQ== the decoder reports 3 bytes; the two padding signs reduce that to 1.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

Result<PublicKey> PublicKey::parse(std::string_view text) {
  const auto all = lines(trim(text));
  std::string_view key_line;
  if (all.size() == 2 && all[0].starts_with(kUntrusted)) {
    key_line = all[1];
  } else if (all.size() == 1) {
    key_line = all[0];
  } else {
    return Error{"invalid public key: expected a minisign public key file"};
  }
  auto bytes = decode_base64(key_line);
  if (!bytes) return Error{"invalid public key: " + bytes.error().text};
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, which keeps both copies below in
  // bounds.
  if (bytes->size() != 42) return Error{"invalid public key: wrong length"};
  if (bytes->compare(0, 2, "Ed") != 0) return Error{"invalid public key: unknown algorithm"};
  PublicKey key;
  copy_into(key.id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Result<PublicKey> PublicKey::from_setting(std::string_view base64_file) {
  // An empty setting would decode without error, so it is caught here to give a clearer message.
  if (trim(base64_file).empty()) return Error{"invalid public key: no public key is configured"};
  auto file = decode_base64(base64_file);
  if (!file) return Error{"invalid public key: " + file.error().text};
  return parse(*file);
}

Result<Signature> Signature::parse(std::string_view text) {
  const auto all = lines(text);
  // Fewer than four lines must be refused before all[2] and all[3] are read; lines beyond the
  // fourth are ignored.
  if (all.size() < 4 || !all[0].starts_with(kUntrusted) || !all[2].starts_with(kTrusted)) {
    return Error{"invalid signature: expected a minisign signature file"};
  }
  auto bytes = decode_base64(all[1]);
  if (!bytes) return Error{"invalid signature: " + bytes.error().text};
  // 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (bytes->size() != 74) return Error{"invalid signature: wrong length"};
  Signature sig;
  if (bytes->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else if (bytes->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else {
    return Error{"invalid signature: unknown algorithm"};
  }
  copy_into(sig.key_id, *bytes, 2);
  copy_into(sig.signature, *bytes, 10);
  sig.trusted_comment = std::string(all[2].substr(kTrusted.size()));
  auto global = decode_base64(all[3]);
  if (!global) return Error{"invalid signature: " + global.error().text};
  if (global->size() != 64)
    return Error{"invalid signature: wrong trusted comment signature length"};
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

Result<Signature> Signature::from_base64(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return Error{"invalid signature: " + file.error().text};
  return parse(*file);
}

Status verify(const PublicKey& key, const Signature& signature,
              std::span<const std::uint8_t> data) {
  // The id only says which key was meant and proves nothing; comparing it first gives a clearer
  // error than a failed verification would.
  if (signature.key_id != key.id) {
    return Error{"the update was signed with key " + key_id_text(signature.key_id) +
                 ", not with the configured key " + key_id_text(key.id)};
  }
  bool valid = false;
  if (signature.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return std::move(digest).error();
    valid = ed25519_verify(key.key, signature.signature.data(), *digest);
  } else {
    valid = ed25519_verify(key.key, signature.signature.data(), data);
  }
  if (!valid) return Error{"the update's signature does not match the downloaded file"};

  // The trusted comment is signed together with the file's signature.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  // The signed bytes are the 64 signature bytes directly followed by the comment's text, so a
  // 10-byte comment gives 74 bytes.
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature.data(), signed_comment)) {
    return Error{"the update signature's trusted comment does not match its signature"};
  }
  return Ok{};
}

}  // namespace skiffly::updater
