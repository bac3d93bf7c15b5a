/*
 * Turns start at login on and off by writing or removing one desktop entry; the file's presence is
 * the whole state, so nothing is cached here. The functions that take a config folder do the file
 * work, and the user-level ones fill in the real folder, identifier and executable. A change goes
 * through toggle_autostart, which alters the entry first and then emits the event.
 */
#include "app/autostart.hpp"

#include <fstream>
#include <system_error>

#include <glib.h>

#include "core/log.hpp"
#include "framework/application.hpp"
#include "handles/gobject_ptr.hpp"
#include "skiffly/settings.hpp"

namespace skiffly {
namespace fs = std::filesystem;
namespace {

struct SetParams {
  bool enabled;
  static Result<SetParams> decode(const Args& args) {
    auto enabled = args.boolean("enabled");
    if (!enabled) return std::move(enabled).error();
    return SetParams{*enabled};
  }
};

fs::path user_config_dir() {
  return g_get_user_config_dir();
}

// The running executable, so that a build started from its folder starts again from there.
fs::path this_executable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the bare name is used, which the session then has to find on its
  // PATH.
  return ec ? fs::path("skiffly") : self;
}

// A desktop entry's Exec quotes an argument with characters it reserves.
std::string exec_quoted(const std::string& argument) {
  // An argument without reserved characters goes out as it is; otherwise it is wrapped in double
  // quotes, so /opt/my app/skiffly becomes "/opt/my app/skiffly".
  if (argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    // These four keep a meaning inside double quotes, so they get a backslash: a$b is written as
    // "a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

fs::path autostart_entry(const fs::path& config_dir, const std::string& app_id) {
  return config_dir / "autostart" / (app_id + ".desktop");
}

bool autostart_enabled(const fs::path& config_dir, const std::string& app_id) {
  std::error_code ec;
  // With the error code given, a missing or unreadable entry counts as off instead of throwing.
  return fs::is_regular_file(autostart_entry(config_dir, app_id), ec);
}

Status set_autostart(const fs::path& config_dir, const std::string& app_id, const std::string& name,
                     const fs::path& executable, bool enabled) {
  const fs::path entry = autostart_entry(config_dir, app_id);
  std::error_code ec;
  if (!enabled) {
    // remove() leaves ec clear when the file does not exist, so turning it off twice succeeds.
    fs::remove(entry, ec);
    if (ec) return Error{"cannot remove " + entry.string() + ": " + ec.message()};
    return Ok{};
  }
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return Error{"cannot make " + entry.parent_path().string() + ": " + ec.message()};
  // Written beside it and renamed, so that a session starting now never reads half an entry.
  const fs::path partial = entry.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << name << "\n"
        << "Comment=Share files and folders peer to peer with a link\n"
        << "Exec=" << exec_quoted(executable.string()) << "\n"
        << "Icon=skiffly\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    // Flushing here brings out a failed open or a full disk before the rename, so a bad write
    // leaves the earlier entry in place.
    if (!out.flush()) return Error{"cannot write " + partial.string()};
  }
  fs::rename(partial, entry, ec);
  if (ec) return Error{"cannot write " + entry.string() + ": " + ec.message()};
  return Ok{};
}

bool user_autostart_enabled() {
  return autostart_enabled(user_config_dir(), std::string(settings::kIdentifier));
}

Result<bool> toggle_autostart(Application& app, bool enabled) {
  if (Status set = set_autostart(user_config_dir(), std::string(settings::kIdentifier),
                                 std::string(settings::kProductName), this_executable(), enabled);
      !set) {
    log::warn("[autostart] " + set.error().text);
    return std::move(set).error();
  }
  log::info(std::string("[autostart] start at login ") + (enabled ? "on" : "off"));
  // The entry has already changed by now, so a failed event is logged and the call still succeeds.
  if (Status sent = app.events().emit(kAutostartChanged, Json(enabled)); !sent) {
    log::warn("[autostart] the page was not told: " + sent.error().text);
  }
  return enabled;
}

void register_autostart(Application& app) {
  app.commands().add_sync<NoParams>(
      "app.autostart", [](NoParams) -> Result<Json> { return user_autostart_enabled(); });
  app.commands().add_sync<SetParams>("app.set_autostart", [&app](SetParams p) -> Result<Json> {
    Result<bool> set = toggle_autostart(app, p.enabled);
    if (!set) return std::move(set).error();
    return *set;
  });
}

}  // namespace skiffly
