// The AES-GCM envelope around every channel message: a fresh random 12-byte IV, the
// ciphertext, the 16-byte tag; no additional data. The same bytes the page's Web Crypto makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/json.hpp"
#include "core/result.hpp"
#include "transfer/share_key.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace skiffly::transfer {

constexpr std::size_t kIvBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kEnvelopeOverhead = kIvBytes + kTagBytes;

using ByteView = std::span<const std::uint8_t>;

// Seals messages under one key; one context set up once and reused. One thread at a time.
class Sealer {
 public:
  static Result<Sealer> create(std::shared_ptr<const ShareKey> key);
  Sealer(Sealer&& other) noexcept;
  Sealer& operator=(Sealer&&) = delete;
  Sealer(const Sealer&) = delete;
  ~Sealer();

  // The envelope of `head` followed by `body`, behind `headroom` zero bytes that the caller
  // may fill (a relay header), so the message needs no further copy.
  Result<Bytes> seal(ByteView head, ByteView body, std::size_t headroom = 0);

 private:
  Sealer(std::shared_ptr<const ShareKey> key, EVP_CIPHER_CTX* context);
  std::shared_ptr<const ShareKey> key_;
  EVP_CIPHER_CTX* context_;
};

// The plaintext of an envelope; fails when it is too short or its tag does not verify.
Result<Bytes> open_envelope(const ShareKey& key, ByteView envelope);

}  // namespace skiffly::transfer
