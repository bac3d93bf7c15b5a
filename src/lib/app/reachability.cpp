/*
 * Chooses how the window behaves by whether a tray host is present, and reports that state to the
 * page. The watch is asked anew at each command, start and close, so a host that comes or goes
 * while the application runs changes what the next close does. Showing the window goes through the
 * tray menu's "quick_share" handler, so a later launch acts as that menu item does.
 */
#include "app/reachability.hpp"

#include <string>

#include <gtk/gtk.h>

#include "app/tray_handlers.hpp"
#include "core/log.hpp"
#include "framework/application.hpp"

namespace skiffly {

Json tray_state_payload(bool present) {
  return Json{{"present", present}};
}

void register_tray_state(Application& app, const TrayHostWatch& watch) {
  app.commands().add_sync<NoParams>("app.tray_state", [&watch](NoParams) -> Result<Json> {
    return tray_state_payload(watch.present());
  });
}

void emit_tray_state(Application& app, bool present) {
  if (Status sent = app.events().emit(kTrayStateChanged, tray_state_payload(present)); !sent) {
    log::warn("[tray] the page was not told of the tray: " + sent.error().text);
  }
}

void show_window_if_unreachable(Application& app, const TrayHostWatch& watch) {
  if (watch.present()) {
    log::info("[app] started behind the tray icon");
    return;
  }
  log::info("[app] started without a tray host: showing the window");
  on_tray_menu(app, "quick_share");
}

void close_window_by_tray_state(Application& app, const TrayHostWatch& watch) {
  app.set_close_action([&watch](Application& app) {
    if (watch.present()) {
      if (GtkWindow* window = app.main_window()) gtk_widget_hide(GTK_WIDGET(window));
      return;
    }
    log::info("[app] the window was closed and no tray can bring it back: quitting");
    app.exit(0);
  });
}

void show_for_launch(Application& app, const std::string& startup_id) {
  GtkWindow* window = app.main_window();
  if (!window) return;
  // Set before the window is shown, since GTK uses the id when it maps or presents the window.
  if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
  on_tray_menu(app, "quick_share");
}

}  // namespace skiffly
