/*
 * Decides whether a file is a Debian package and whether it is the one that was offered.
 * is_deb_package looks only at the leading bytes in memory, read_deb_identity asks dpkg-deb for
 * the name and version of a file on disk, and check_deb_identity compares these with what was
 * offered and what is running.
 */
#include "updater/deb_package.hpp"

#include <string_view>
#include <vector>

#include "updater/process.hpp"
#include "updater/version.hpp"

namespace skiffly::updater {

bool is_deb_package(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kMagic = "!<arch>\n";
  // An ar member header is 60 bytes and starts with the member's name, padded with spaces
  // (GNU ar ends it with "/").
  constexpr std::size_t kHeader = 60;
  constexpr std::string_view kFirstMember = "debian-binary";
  // At least 8 + 60 = 68 bytes, so the name field below is a full 16 characters.
  if (bytes.size() < kMagic.size() + kHeader) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text.starts_with(kMagic)) return false;
  const auto name = text.substr(kMagic.size(), 16);
  if (!name.starts_with(kFirstMember)) return false;
  // "debian-binary" takes 13 of the 16 characters. The other three may be all spaces, or "/" and
  // two spaces; "-2 " is refused.
  const auto rest = name.substr(kFirstMember.size());
  if (!rest.empty() && rest.front() == '/')
    return rest.substr(1).find_first_not_of(' ') == std::string_view::npos;
  return rest.find_first_not_of(' ') == std::string_view::npos;
}

Result<DebIdentity> read_deb_identity(const std::string& dpkg_deb, const std::string& path) {
  // Asked for two fields, dpkg-deb puts the field's name before each value, which the loop below
  // relies on.
  auto outcome = run_process({dpkg_deb, "--field", path, "Package", "Version"});
  if (!outcome) return std::move(outcome).error();
  if (outcome->exit_code != 0) {
    return Error{"could not read the update's package data: " + outcome->output};
  }
  DebIdentity identity;
  std::string_view text = outcome->output;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    // Both prefixes are 9 characters long.
    if (line.starts_with("Package: ")) identity.package = line.substr(9);
    if (line.starts_with("Version: ")) identity.version = line.substr(9);
    // A last line without a newline ends here; npos + 1 would wrap to 0 and the loop would never
    // advance.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (identity.package.empty() || identity.version.empty()) {
    return Error{"the update's package data names no package or version"};
  }
  return identity;
}

Status check_deb_identity(const DebIdentity& identity, std::string_view package_name,
                          std::string_view offered_version, std::string_view running_version) {
  if (identity.package != package_name) {
    return Error{"the update is the package " + identity.package + ", not " +
                 std::string(package_name)};
  }
  auto own = Version::parse(identity.version);
  auto offered = Version::parse(offered_version);
  auto running = Version::parse(running_version);
  // The text must match as well as the parsed value. With 1.0.5 offered, a package that says 1.0.3
  // stops here, as does any version that can't be parsed.
  if (!own || !offered || !running || identity.version != offered->text() || !(*own == *offered)) {
    return Error{"the update's package is version " + identity.version + ", not the offered " +
                 std::string(offered_version)};
  }
  // An equal version is refused too: 1.0.4 does not install over a running 1.0.4.
  if (!(*own > *running)) {
    return Error{"the update's package version " + identity.version +
                 " is not newer than the running " + std::string(running_version)};
  }
  return Ok{};
}

}  // namespace skiffly::updater
