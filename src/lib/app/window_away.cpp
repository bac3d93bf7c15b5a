/*
 * Each time the main window loses focus, a short poll on the GTK main loop decides whether to
 * report it. The focus-out handler resets the Watch it shares with check, which then runs every 50
 * ms until it finds a reason to stay or, once the settling time is over, sees no button held. The
 * Watch belongs to the window, whose destruction also ends a poll still running.
 */
#include "app/window_away.hpp"

#include <gtk/gtk.h>

#include "core/log.hpp"
#include "framework/application.hpp"

namespace skiffly {
namespace {

// How often the pointer is looked at while focus is elsewhere, and how long a click elsewhere
// is given to turn into a drag (a press is reported before the drag it starts).
constexpr guint kPollMs = 50;
// With 50 ms a tick, the earliest report comes about 200 ms after the latest focus loss.
constexpr int kSettleTicks = 4;

constexpr auto kButtons =
    static_cast<GdkModifierType>(GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK);

struct Watch {
  Application* app;
  FileGestures* gestures;
  const TrayHostWatch* tray_host;
  guint source = 0;
  int ticks = 0;
  // The value of drags_entered at the focus loss. A difference later shows that a drag came in,
  // even if it has already left again.
  unsigned drags_before = 0;
};

bool button_held(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window));
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
  return (mask & kButtons) != 0;
}

gboolean check(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  GtkWindow* window = watch->app->main_window();
  // Ticks go on counting while a button is held, so a release at tick 10 is acted on at tick 11,
  // with no new settling time.
  const bool settled = ++watch->ticks >= kSettleTicks;
  bool stop = false;
  if (!window || !gtk_widget_get_visible(GTK_WIDGET(window)) || gtk_window_is_active(window) ||
      watch->gestures->choosers_open > 0 || watch->gestures->drag_inside ||
      watch->gestures->drags_entered != watch->drags_before) {
    // Back, hidden already, gone to our own chooser, or a drag came to the window.
    stop = true;
  } else if (settled && !button_held(GTK_WIDGET(window))) {
    if (watch->tray_host->present()) {
      log::debug("[window] focus went to another application");
      (void)watch->app->events().emit("window-away", Json(nullptr));
    } else {
      log::debug("[window] focus went to another application; no tray, the window stays");
    }
    stop = true;
  }
  if (!stop) return G_SOURCE_CONTINUE;
  // Returning G_SOURCE_REMOVE destroys the source. Were its id kept, the next focus loss would
  // start no poll and the window's cleanup would remove a source that is gone.
  watch->source = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

void watch_window_away(Application& app, FileGestures& gestures, const TrayHostWatch& tray_host) {
  GtkWindow* window = app.main_window();
  auto* watch = new Watch{&app, &gestures, &tray_host};
  g_object_set_data_full(
      G_OBJECT(window), "skiffly-away", watch, +[](gpointer data) {
        auto* watch = static_cast<Watch*>(data);
        if (watch->source) g_source_remove(watch->source);
        delete watch;
      });
  g_signal_connect(window, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer data) -> gboolean {
                     auto* watch = static_cast<Watch*>(data);
                     watch->ticks = 0;
                     watch->drags_before = watch->gestures->drags_entered;
                     // A poll still running is kept, with its count back at zero, so two never run
                     // for one window.
                     if (!watch->source) watch->source = g_timeout_add(kPollMs, &check, watch);
                     return FALSE;
                   }),
                   watch);
}

}  // namespace skiffly
