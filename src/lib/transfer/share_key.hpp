// The share's AES-256-GCM key as raw bytes, held by the host for the life of one share. Never
// logged; its bytes are wiped when the last holder lets it go.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/json.hpp"
#include "core/result.hpp"

namespace skiffly::transfer {

constexpr std::size_t kKeyBytes = 32;

class ShareKey {
 public:
  // Takes the key's bytes and wipes `bytes` whatever the outcome.
  static Result<std::shared_ptr<const ShareKey>> take(Bytes& bytes);
  ~ShareKey();
  ShareKey(const ShareKey&) = delete;
  ShareKey& operator=(const ShareKey&) = delete;

  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  ShareKey() = default;
  std::array<std::uint8_t, kKeyBytes> bytes_{};
};

}  // namespace skiffly::transfer
