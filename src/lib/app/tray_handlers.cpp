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
    if (GtkWindow* window = app.window("main")) show_and_focus(window);
  }
}

void on_tray_click(Application& app, const TrayEvent& event) {
  if (event.kind != TrayEventKind::click || event.button != MouseButton::left ||
      event.state != ButtonState::up) {
    return;
  }
  GtkWindow* window = app.window("main");
  if (!window) return;
  if (gtk_widget_get_visible(GTK_WIDGET(window))) {
    gtk_widget_hide(GTK_WIDGET(window));
    return;
  }
  if (event.rect) {
    int factor = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    const double scale = factor > 0 ? factor : 1.0;
    const PhysicalPoint at = window_position_below_tray(*event.rect, scale);
    // GTK positions in logical units.
    gtk_window_move(window, static_cast<int>(at.x / scale), static_cast<int>(at.y / scale));
  }
  show_and_focus(window);
}

}  // namespace skiffly
