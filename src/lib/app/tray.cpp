/*
 * Puts one icon in the tray by joining three things: a tray library found at run time, an icon
 * file written to a temporary directory, and a GTK menu. create_tray runs these steps in that
 * order and stops at the first error, so no widget exists yet when the library or the icon file
 * fails. Plain menu items carry a text id, which their handler passes to on_tray_menu. The check
 * item instead reads and changes the autostart entry itself, and it follows the kAutostartChanged
 * event through the main queue.
 */
#include "app/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <string>

#include "app/autostart.hpp"
#include "app/tray_handlers.hpp"
#include "framework/application.hpp"
#include "handles/gobject_ptr.hpp"
#include "skiffly/default_icon.hpp"

namespace skiffly {
namespace {

constexpr const char* kTrayId = "main-tray";
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

using IndicatorNew = void* (*)(const char* id, const char* icon, int category, const char* path);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);

// Entry points looked up by name in the loaded library; load_indicator hands this out only when
// all three are set, so callers need not test them.
struct IndicatorLibrary {
  IndicatorNew create = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
};

// Tries the names in order and takes the first library that has all three functions. The reasons
// for the failures are joined with "; ", so the final error tells what went wrong with each name.
// A library that was accepted stays loaded, because the returned pointers point into it.
Result<IndicatorLibrary> load_indicator() {
  std::string why;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    // RTLD_NOW makes an unresolved symbol fail here, where the next name can still be tried, and
    // not at a later call.
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      why += std::string(why.empty() ? "" : "; ") + dlerror();
      continue;
    }
    IndicatorLibrary api{
        reinterpret_cast<IndicatorNew>(dlsym(lib, "app_indicator_new_with_path")),
        reinterpret_cast<IndicatorSetStatus>(dlsym(lib, "app_indicator_set_status")),
        reinterpret_cast<IndicatorSetMenu>(dlsym(lib, "app_indicator_set_menu")),
    };
    if (api.create && api.set_status && api.set_menu) return api;
    why += std::string(why.empty() ? "" : "; ") + name + " lacks the indicator functions";
  }
  return Error{"no tray library could be loaded: " + why};
}

// The indicator takes icons from files: write the default icon into a private directory.
Result<std::string> write_icon_dir() {
  GErrorPtr error;
  const GCharPtr dir(g_dir_make_tmp("skiffly-tray-XXXXXX", out_ptr(error)));
  if (!dir) {
    return Error{"cannot make the tray icon's directory: " + error_text(error, "unknown reason")};
  }
  const std::string path(dir.get());
  // The pixbuf borrows the icon's pixels (no destroy function is given). A row is four bytes per
  // pixel, so a 32-pixel icon would have rows of 128 bytes.
  const GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      settings::kDefaultIconRgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, settings::kDefaultIconSize,
      settings::kDefaultIconSize, settings::kDefaultIconSize * 4, nullptr, nullptr));
  GError* raw = nullptr;  // gdk_pixbuf_save's options are variadic, so no out() here
  const bool saved =
      gdk_pixbuf_save(pixbuf.get(), (path + "/skiffly-tray.png").c_str(), "png", &raw, nullptr);
  // Takes ownership of the plain pointer, so the error is freed on either path.
  error.reset(raw);
  if (!saved) return Error{"cannot write the tray icon: " + error_text(error, "unknown reason")};
  return path;
}

// The id is copied onto the item and freed with it, since the handler's one data pointer is
// already used for `app`, which must outlive the item.
GtkWidget* menu_item(Application& app, const char* id, const char* text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_object_set_data_full(G_OBJECT(item), "skiffly-id", g_strdup(id), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer app) {
                     const char* id =
                         static_cast<const char*>(g_object_get_data(G_OBJECT(item), "skiffly-id"));
                     on_tray_menu(*static_cast<Application*>(app), id);
                   }),
                   &app);
  gtk_widget_show(item);
  return item;
}

// "Start at Login", checked while the autostart entry is there; the window's toggle moves it too.
GtkWidget* autostart_item(Application& app) {
  GtkWidget* item = gtk_check_menu_item_new_with_label("Start at Login");
  // Set before "toggled" is connected, so the initial state does not run the handler.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), user_autostart_enabled());
  g_signal_connect(item, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* item, gpointer app) {
                     const bool wanted = gtk_check_menu_item_get_active(item);
                     // Set to what the entry already says: the page's toggle moved it.
                     if (wanted == user_autostart_enabled()) return;
                     // On failure the check mark goes back, which emits "toggled" again. With the
                     // entry still off after a failed switch to on, that nested call sees off on
                     // both sides and returns above.
                     if (!toggle_autostart(*static_cast<Application*>(app), wanted)) {
                       gtk_check_menu_item_set_active(item, !wanted);
                     }
                   }),
                   &app);
  // The menu item lives as long as the process (the indicator keeps its menu).
  GtkWidget* held = GTK_WIDGET(g_object_ref(item));
  app.events().listen([&app, held](const std::string& name, const Json& payload) {
    if (name != kAutostartChanged || !payload.is_boolean()) return;
    const bool enabled = payload.get<bool>();
    // GTK belongs to the main thread, so the listener only posts the change.
    app.main_queue().post(
        [held, enabled] { gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(held), enabled); });
  });
  gtk_widget_show(item);
  return item;
}

}  // namespace

Status create_tray(Application& app) {
  Result<IndicatorLibrary> api = load_indicator();
  if (!api) return std::move(api).error();
  Result<std::string> icon_dir = write_icon_dir();
  if (!icon_dir) return std::move(icon_dir).error();

  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(app, "quick_share", "Quick Share"));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), autostart_item(app));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(app, "quit", "Quit"));

  // The icon is named without its extension and looked up in the directory given last, so the name
  // must match the file that write_icon_dir saves.
  void* indicator =
      api->create(kTrayId, "skiffly-tray", kCategoryApplicationStatus, icon_dir->c_str());
  if (!indicator) return Error{"the tray icon could not be created"};
  api->set_menu(indicator, GTK_MENU(menu));
  api->set_status(indicator, kStatusActive);
  // The indicator lives for the rest of the process; the menu is owned by it.
  return Ok{};
}

}  // namespace skiffly
