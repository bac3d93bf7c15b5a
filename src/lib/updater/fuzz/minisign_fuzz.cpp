// libFuzzer target: the minisign public-key and signature parsers, verification against a fixed
// key, and the trusted comment's check.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "updater/minisign.hpp"
#include "updater/trusted_comment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiffly::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)PublicKey::parse(text);
  (void)PublicKey::from_setting(text);
  (void)decode_base64(text);
  (void)url_file_name(text);
  auto signature = Signature::parse(text);
  if (!signature) signature = Signature::from_base64(text);
  if (!signature) return 0;
  (void)check_trusted_comment(signature->trusted_comment, "skiffly.deb", "1.0.4");
  PublicKey key;
  key.id = signature->key_id;
  const std::uint8_t payload[] = {'d', 'e', 'b'};
  // No input can be signed by this all-zero key.
  if (verify(key, *signature, std::span<const std::uint8_t>(payload))) __builtin_trap();
  return 0;
}
