/*
 * Seals and opens AES-256-GCM messages laid out as IV, ciphertext, tag. A Sealer keeps one context
 * whose key is set in create, and seal restarts it with a new random IV for each message;
 * open_envelope keeps no state and makes and frees a context per call. Both pass their data
 * through update, and neither gives out bytes when a step fails.
 */
#include "transfer/envelope.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

namespace skiffly::transfer {
namespace {

// GCM puts out as many bytes as it takes in, which the last check relies on. OpenSSL takes lengths
// as int, so a longer view is refused rather than cut short.
bool update(EVP_CIPHER_CTX* context, std::uint8_t* out, ByteView in, bool encrypt) {
  if (in.empty()) return true;
  if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
  int written = 0;
  const int size = static_cast<int>(in.size());
  const int ok = encrypt ? EVP_EncryptUpdate(context, out, &written, in.data(), size)
                         : EVP_DecryptUpdate(context, out, &written, in.data(), size);
  return ok == 1 && written == size;
}

}  // namespace

Result<Sealer> Sealer::create(std::shared_ptr<const ShareKey> key) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context) return Error{"cannot make a cipher context"};
  if (EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key->data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(context);
    return Error{"cannot set up AES-256-GCM"};
  }
  return Sealer(std::move(key), context);
}

Sealer::Sealer(std::shared_ptr<const ShareKey> key, EVP_CIPHER_CTX* context)
    : key_(std::move(key)), context_(context) {}

// The source is left with a null context, so its destructor frees nothing and the context keeps
// one owner.
Sealer::Sealer(Sealer&& other) noexcept : key_(std::move(other.key_)), context_(other.context_) {
  other.context_ = nullptr;
}

Sealer::~Sealer() {
  // Frees (and clears) the expanded key schedule.
  if (context_) EVP_CIPHER_CTX_free(context_);
}

Result<Bytes> Sealer::seal(ByteView head, ByteView body, std::size_t headroom) {
  Bytes out(headroom + kIvBytes + head.size() + body.size() + kTagBytes);
  std::uint8_t* iv = out.data() + headroom;
  if (RAND_bytes(iv, static_cast<int>(kIvBytes)) != 1) return Error{"no random bytes for an IV"};
  std::uint8_t* cipher = iv + kIvBytes;
  // The key stays set up; only the IV changes (12 bytes is GCM's default IV length).
  if (EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, iv) != 1 ||
      !update(context_, cipher, head, true) ||
      !update(context_, cipher + head.size(), body, true)) {
    return Error{"sealing a message failed"};
  }
  int tail = 0;
  // With no headroom, a 9-byte head and a 16384-byte body, the tag starts at 12 + 9 + 16384 =
  // 16405 and the envelope is 16421 bytes long.
  std::uint8_t* tag = cipher + head.size() + body.size();
  if (EVP_EncryptFinal_ex(context_, tag, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    return Error{"sealing a message failed"};
  }
  return out;
}

Result<Bytes> open_envelope(const ShareKey& key, ByteView envelope) {
  if (envelope.size() < kEnvelopeOverhead) {
    return Error{"envelope too short: " + std::to_string(envelope.size()) + " bytes"};
  }
  // Exactly 28 bytes is a valid length and opens to an empty plaintext.
  const std::size_t size = envelope.size() - kEnvelopeOverhead;
  Bytes plain(size);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context) return Error{"cannot make a cipher context"};
  auto tag = const_cast<std::uint8_t*>(envelope.data() + kIvBytes + size);
  const bool ok =
      EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), envelope.data()) == 1 &&
      update(context, plain.data(), envelope.subspan(kIvBytes, size), false) &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  int tail = 0;
  const bool verified = ok && EVP_DecryptFinal_ex(context, plain.data() + size, &tail) == 1;
  EVP_CIPHER_CTX_free(context);
  // The plaintext is already decrypted here, but it may leave only once the final step has matched
  // the tag.
  if (!verified) return Error{"envelope does not verify"};
  return plain;
}

}  // namespace skiffly::transfer
