// Installs a downloaded Debian package under administrator rights: through pkexec and the
// desktop's authentication agent, or, when no agent answers, through sudo with a password that
// the user types into our own prompt. What runs as root is the package's install helper, not the
// package tool: the files handed to it are the user's, so it copies them into a place of its
// own and verifies them there before it installs anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace skiffly::updater {

inline constexpr std::string_view kPasswordPromptText =
    "Enter your password to install the update:";
inline constexpr std::string_view kAuthenticationFailed = "Authentication failed or was cancelled";
inline constexpr std::string_view kInstallFailed = "Failed to install .deb package";
inline constexpr std::string_view kNotADebPackage = "update is not a valid deb package";

// Asks the user for their password with the given text; nothing when they cancel. It is called
// on the updater's worker thread, so a GTK dialog must be run on the main thread and awaited.
// The answer is wiped from memory once it has been handed to sudo.
using PasswordPrompt = std::function<std::optional<std::string>(std::string_view text)>;

struct InstallSettings {
  std::string pkexec = "/usr/bin/pkexec";
  std::string sudo = "/usr/bin/sudo";
  // Run as root with the package's path, its signature's path and the offered version.
  std::string helper = "/usr/lib/skiffly/skiffly-install-update";
  // Where the package is written before it is installed; empty means $TMPDIR or /tmp.
  std::string temp_dir;
  // Empty: no password fallback when pkexec finds no authentication agent.
  PasswordPrompt password_prompt;
};

// What the package must say about itself.
struct DebRelease {
  std::string dpkg_deb;
  std::string package_name;
  std::string offered_version;
  std::string running_version;
};

// Writes the package and its signature file to a private temporary folder, checks that the
// package is the release offered, has the helper install it, and removes the folder.
Status install_deb(std::span<const std::uint8_t> package, std::string_view signature_file,
                   const DebRelease& release, const InstallSettings& settings);

}  // namespace skiffly::updater
