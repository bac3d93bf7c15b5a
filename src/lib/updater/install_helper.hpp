// The root side of an update: what `skiffly-install-update` does under pkexec or sudo. The
// files it is handed belong to the user, who may change them at any moment, so it reads each
// once (refusing links and anything but a regular file) into a folder only it can enter,
// verifies the signature of that copy with the key built into it, checks that the copy is the
// offered release of our package and newer than the installed one, and has the package tool
// install the copy. Nothing of the user's reaches a command line but the version, which must
// parse as one; programs are started by fixed paths, without a shell.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "updater/process.hpp"

namespace skiffly::updater {

// The helper's exit status when it refuses an update (the package tool's own are 0 to 2;
// pkexec keeps 126 and 127).
inline constexpr int kHelperRefused = 3;

struct HelperRequest {
  std::string package_path;
  std::string signature_path;
  std::string offered_version;
};

struct HelperSettings {
  std::string dpkg = "/usr/bin/dpkg";
  std::string dpkg_deb = "/usr/bin/dpkg-deb";
  // Where the private folder is made: root-owned or sticky (/tmp), so that no one else can
  // move it away.
  std::string work_root = "/tmp";
  // The minisign public-key file, base64-encoded, as the build configures it.
  std::string pubkey;
  std::string package_name;
  std::string installed_version;
  std::size_t max_package_bytes = std::size_t{256} << 20;
};

// The arguments after the program's name: the package, its signature file, the version.
Result<HelperRequest> parse_helper_arguments(const std::vector<std::string>& args);

// Verifies and installs; the package tool's outcome, or why the update was refused.
Result<ProcessOutcome> install_verified_update(const HelperRequest& request,
                                               const HelperSettings& settings);

}  // namespace skiffly::updater
