// libFuzzer target: the release manifest decoder and the download it picks, and the version
// parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/manifest.hpp"
#include "updater/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skiffly::updater;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // A parsed version reads back as itself.
  if (auto version = Version::parse(body)) {
    auto again = Version::parse(version->text());
    if (!again || !(*again == *version)) __builtin_trap();
  }
  auto manifest = ReleaseManifest::decode(body);
  if (!manifest) return 0;
  for (const char* kind : {"deb", ""}) {
    const Target target{"linux", "x86_64", kind};
    auto download = manifest->download_for(target);
    // A download is only ever offered with both of its fields.
    if (download && (download->url.empty() || download->signature.empty())) __builtin_trap();
  }
  return 0;
}
