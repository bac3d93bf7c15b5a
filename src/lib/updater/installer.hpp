// Installs a downloaded Debian package with the system's package tool under administrator
// rights: through pkexec and the desktop's authentication agent, or, when no agent answers,
// through sudo with a password that the user types into our own prompt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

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
  // The package tool and its arguments; the package file's path is appended.
  std::vector<std::string> package_tool = {"/usr/bin/dpkg", "-i"};
  // Where the package is written before it is installed; empty means $TMPDIR or /tmp.
  std::string temp_dir;
  // Empty: no password fallback when pkexec finds no authentication agent.
  PasswordPrompt password_prompt;
};

// Writes the package to a private temporary file, installs it and removes the file.
Status install_deb(std::span<const std::uint8_t> package, const InstallSettings& settings);

}  // namespace skiffly::updater
