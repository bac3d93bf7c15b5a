// Start at login: an XDG autostart entry in the user's config folder
// ($XDG_CONFIG_HOME/autostart/<application id>.desktop), there or not. Off until the user turns
// it on, from the tray menu or the window.
//
// - Command "app.autostart" {}: whether the entry is there.
// - Command "app.set_autostart" {enabled: bool}: writes or removes it; replies with the state.
// - Event "autostart-changed" (bool) whenever either changes it.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace skiffly {

class Application;

inline constexpr const char* kAutostartChanged = "autostart-changed";

// The entry's path under `config_dir`.
std::filesystem::path autostart_entry(const std::filesystem::path& config_dir,
                                      const std::string& app_id);

bool autostart_enabled(const std::filesystem::path& config_dir, const std::string& app_id);

// Writes the entry (starting `executable`) or removes it; removing one that is not there is
// no error.
Status set_autostart(const std::filesystem::path& config_dir, const std::string& app_id,
                     const std::string& name, const std::filesystem::path& executable,
                     bool enabled);

// Registers the two commands, for the user's own config folder and this executable.
void register_autostart(Application& app);

// Main thread: the tray's toggle; sets the entry and tells the page.
Result<bool> toggle_autostart(Application& app, bool enabled);

// Whether the user's own entry is there.
bool user_autostart_enabled();

}  // namespace skiffly
