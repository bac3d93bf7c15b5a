#include "updater/deb_package.hpp"

#include <string_view>

namespace skiffly::updater {

bool is_deb_package(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kMagic = "!<arch>\n";
  // An ar member header is 60 bytes and starts with the member's name, padded with spaces
  // (GNU ar ends it with "/").
  constexpr std::size_t kHeader = 60;
  constexpr std::string_view kFirstMember = "debian-binary";
  if (bytes.size() < kMagic.size() + kHeader) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text.starts_with(kMagic)) return false;
  const auto name = text.substr(kMagic.size(), 16);
  if (!name.starts_with(kFirstMember)) return false;
  const auto rest = name.substr(kFirstMember.size());
  if (!rest.empty() && rest.front() == '/')
    return rest.substr(1).find_first_not_of(' ') == std::string_view::npos;
  return rest.find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace skiffly::updater
