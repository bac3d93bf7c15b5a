/*
 * Copies a key of exactly 32 bytes into a shared read-only object and wipes both places it has
 * been: the caller's buffer in take, the object's own array in the destructor.
 */
#include "transfer/share_key.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

namespace skiffly::transfer {

Result<std::shared_ptr<const ShareKey>> ShareKey::take(Bytes& bytes) {
  // Kept for the error text, since bytes is empty by then.
  const std::size_t size = bytes.size();
  std::shared_ptr<ShareKey> key;
  if (size == kKeyBytes) {
    key.reset(new ShareKey());
    std::copy(bytes.begin(), bytes.end(), key->bytes_.begin());
  }
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
  if (!key) {
    return Error{"a share key is " + std::to_string(kKeyBytes) + " bytes, not " +
                 std::to_string(size)};
  }
  return std::shared_ptr<const ShareKey>(std::move(key));
}

ShareKey::~ShareKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace skiffly::transfer
