/*
 * Maps a tray menu item's id to its effect on the application; an unknown id or a missing main
 * window does nothing.
 */
#include "app/tray_handlers.hpp"

#include <gtk/gtk.h>

#include "framework/application.hpp"

namespace skiffly {
namespace {

void show_and_focus(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

}  // namespace

void on_tray_menu(Application& app, std::string_view id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "quick_share") {
    if (GtkWindow* window = app.main_window()) show_and_focus(window);
  }
}

}  // namespace skiffly
