// What the page learns of the tray: "app.tray_state" answers {"present": bool}, and the event
// "tray-state-changed" carries the same whenever a tray host comes or goes. While there is none,
// the page offers a Quit of its own, and the window shows once at start.
#pragma once

#include "app/tray_host.hpp"
#include "framework/json.hpp"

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

}  // namespace skiffly
