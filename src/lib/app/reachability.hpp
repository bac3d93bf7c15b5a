// How the user reaches the window besides the tray. The page learns of the tray through
// "app.tray_state", which answers {"present": bool}, and the event "tray-state-changed", which
// carries the same whenever a tray host comes or goes; while there is none it offers a Quit of
// its own, and the window shows once at start. A later launch shows the window too.
// Without a tray host the window is an ordinary application window: it stays when another
// application takes the focus, and closing it quits (nothing would bring a hidden one back but
// another launch, and nothing would show that the application still runs).
#pragma once

#include <string>

#include "app/tray_host.hpp"
#include "core/json.hpp"

namespace skiffly {

class Application;

inline constexpr const char* kTrayStateChanged = "tray-state-changed";

Json tray_state_payload(bool present);

// Registers "app.tray_state"; `watch` must outlive the application's commands.
void register_tray_state(Application& app, const TrayHostWatch& watch);

// Sends "tray-state-changed" to the page.
void emit_tray_state(Application& app, bool present);

// Without a tray host nothing could show the hidden window: show it, once, at start.
void show_window_if_unreachable(Application& app, const TrayHostWatch& watch);

// The window manager's close: hides the window while a tray host can bring it back, quits
// without one. `watch` must outlive the application.
void close_window_by_tray_state(Application& app, const TrayHostWatch& watch);

// A later launch of the application: shows and focuses the window as "Quick Share" does, with
// the launcher's startup id (if any) so that the window manager lets it take focus.
void show_for_launch(Application& app, const std::string& startup_id);

}  // namespace skiffly
