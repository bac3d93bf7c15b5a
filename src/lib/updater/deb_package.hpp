// Recognises a Debian binary package, and reads and checks what a package says it is.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace skiffly::updater {

bool is_deb_package(std::span<const std::uint8_t> bytes);

// The package's own name and version, from its control data.
struct DebIdentity {
  std::string package;
  std::string version;
};

// Reads the identity of the package file at `path` with `dpkg_deb` (an absolute path).
Result<DebIdentity> read_deb_identity(const std::string& dpkg_deb, const std::string& path);

// The package must be `package_name`, at exactly the offered version, and newer than the
// running one: an old signed package offered as new is a downgrade.
Status check_deb_identity(const DebIdentity& identity, std::string_view package_name,
                          std::string_view offered_version, std::string_view running_version);

}  // namespace skiffly::updater
