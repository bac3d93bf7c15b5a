/*
 * Turns page requests about the window, clipboard, opener, application and process exit into GTK
 * and application calls, each registered as a synchronous command under a dotted name. A command
 * with arguments names a params struct whose decode yields typed fields or an error, so its
 * handler works on decoded values. Handlers that need the application hold it by reference and
 * look up the main window on each call, so the application must outlive them. Replies are JSON,
 * with null where there is nothing to report. Focus changes take the other direction, from a GTK
 * signal to an event.
 */
#include "framework/services.hpp"

#include <gtk/gtk.h>

#include <string>

#include "core/log.hpp"
#include "framework/application.hpp"
#include "framework/opener.hpp"
#include "handles/gobject_ptr.hpp"
#include "skiffly/settings.hpp"

namespace skiffly {
namespace {

struct TextParams {
  std::string text;
  static Result<TextParams> decode(const Args& args) {
    auto text = args.text("text");
    if (!text) return std::move(text).error();
    return TextParams{std::move(text).value()};
  }
};

struct UrlParams {
  std::string url;
  static Result<UrlParams> decode(const Args& args) {
    auto url = args.text("url");
    if (!url) return std::move(url).error();
    return UrlParams{std::move(url).value()};
  }
};

struct ExitParams {
  int code;
  static Result<ExitParams> decode(const Args& args) {
    auto code = args.integer("code");
    if (!code) return std::move(code).error();
    return ExitParams{static_cast<int>(*code)};
  }
};

struct PositionParams {
  int x;
  int y;
  static Result<PositionParams> decode(const Args& args) {
    // x is decoded before y, so when both are bad the error is the one for x.
    auto x = args.integer("x");
    if (!x) return std::move(x).error();
    auto y = args.integer("y");
    if (!y) return std::move(y).error();
    return PositionParams{static_cast<int>(*x), static_cast<int>(*y)};
  }
};

Error no_window() {
  return Error{"window not found"};
}

void register_window(Application& app) {
  Commands& c = app.commands();
  // Wraps a body that needs the window into a command without arguments. The lookup happens when
  // the command runs, not when it is registered, so commands can be registered before the window
  // exists and answer with an error while there is none. The body is copied into the closure,
  // which outlives this function.
  auto with_window = [&app](auto body) {
    return [&app, body](NoParams) -> Result<Json> {
      GtkWindow* window = app.main_window();
      if (!window) return no_window();
      return body(window);
    };
  };
  c.add_sync<NoParams>("window.is_visible", with_window([](GtkWindow* w) -> Result<Json> {
                         // gboolean is an int; without the cast the page would get a number
                         // instead of true or false.
                         return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
                       }));
  c.add_sync<NoParams>("window.is_focused", with_window([](GtkWindow* w) -> Result<Json> {
                         return static_cast<bool>(gtk_window_is_active(w));
                       }));
  c.add_sync<NoParams>("window.scale_factor", with_window([](GtkWindow* w) -> Result<Json> {
                         return gtk_widget_get_scale_factor(GTK_WIDGET(w));
                       }));
  c.add_sync<NoParams>("window.inner_size", with_window([](GtkWindow* w) -> Result<Json> {
                         // GTK measures in logical pixels, while the page is given device pixels:
                         // a window of 800 by 600 at scale factor 2 is reported as 1600 by 1200.
                         const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
                         int width = 0, height = 0;
                         gtk_window_get_size(w, &width, &height);
                         return Json{{"width", width * s}, {"height", height * s}};
                       }));
  c.add_sync<NoParams>("window.outer_position", with_window([](GtkWindow* w) -> Result<Json> {
                         const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
                         int x = 0, y = 0;
                         gtk_window_get_position(w, &x, &y);
                         return Json{{"x", x * s}, {"y", y * s}};
                       }));
  c.add_sync<NoParams>("window.title", with_window([](GtkWindow* w) -> Result<Json> {
                         const char* title = gtk_window_get_title(w);
                         // GTK returns null for a window without a title, and a std::string must
                         // not be built from null.
                         return std::string(title ? title : "");
                       }));
  c.add_sync<NoParams>("window.show", with_window([](GtkWindow* w) -> Result<Json> {
                         gtk_widget_show(GTK_WIDGET(w));
                         return nullptr;
                       }));
  c.add_sync<NoParams>("window.hide", with_window([](GtkWindow* w) -> Result<Json> {
                         gtk_widget_hide(GTK_WIDGET(w));
                         return nullptr;
                       }));
  c.add_sync<NoParams>("window.minimize", with_window([](GtkWindow* w) -> Result<Json> {
                         gtk_window_iconify(w);
                         return nullptr;
                       }));
  c.add_sync<NoParams>("window.set_focus", with_window([](GtkWindow* w) -> Result<Json> {
                         // Presenting also shows a hidden window and restores a minimized one, so
                         // this does more than move the focus.
                         gtk_window_present(w);
                         return nullptr;
                       }));
  // Written out in full because with_window makes handlers without arguments; the null check has
  // to be repeated here.
  c.add_sync<PositionParams>("window.set_position", [&app](PositionParams p) -> Result<Json> {
    GtkWindow* window = app.main_window();
    if (!window) return no_window();
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    // The inverse of window.outer_position: device pixels back to logical ones. The division drops
    // the remainder, so at scale factor 2 an x of 101 moves the window to 50, which reads back as
    // 100.
    gtk_window_move(window, p.x / s, p.y / s);
    return nullptr;
  });
}

void register_clipboard(Application& app) {
  Commands& c = app.commands();
  c.add_sync<TextParams>("clipboard.write_text", [](const TextParams& p) -> Result<Json> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The length is in bytes of UTF-8, not characters.
    gtk_clipboard_set_text(clipboard, p.text.c_str(), static_cast<gint>(p.text.size()));
    // Asks for the text to be kept beyond this process; otherwise it is lost when the application,
    // as clipboard owner, exits.
    gtk_clipboard_store(clipboard);
    return nullptr;
  });
  c.add_sync<NoParams>("clipboard.read_text", [](NoParams) -> Result<Json> {
    // The wait runs the main loop, so other events and callbacks can be dispatched before this
    // returns. The handle frees the string GTK allocated, or holds null when the clipboard has no
    // text.
    const GCharPtr text(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
    return text ? Json(std::string(text.get())) : Json(nullptr);
  });
}

void register_app_info(Application& app) {
  Commands& c = app.commands();
  c.add_sync<NoParams>("app.version",
                       [](NoParams) -> Result<Json> { return std::string(settings::kVersion); });
  c.add_sync<NoParams>("app.identifier",
                       [](NoParams) -> Result<Json> { return std::string(settings::kIdentifier); });
  c.add_sync<NoParams>("app.package_kind", [](NoParams) -> Result<Json> {
    // An empty kind reaches the page as null, so it can test for absence without comparing
    // strings.
    if (settings::kPackageKind.empty()) return Json(nullptr);
    return std::string(settings::kPackageKind);
  });
}

void register_process(Application& app) {
  Commands& c = app.commands();
  c.add_sync<ExitParams>("process.exit", [&app](ExitParams p) -> Result<Json> {
    app.exit(p.code);
    return nullptr;
  });
}

}  // namespace

void register_services(Application& app) {
  register_clipboard(app);
  register_app_info(app);
  app.commands().add_sync<UrlParams>("opener.open", [](const UrlParams& p) -> Result<Json> {
    // The opener's own error goes back to the page; the null reply means only that open_url
    // reported success.
    if (Status opened = open_url(p.url); !opened) return std::move(opened).error();
    return nullptr;
  });
  register_process(app);
  register_window(app);
}

// Call this once the main window exists, and only once: a second call would connect the handlers
// again and emit each change twice.
void connect_window_events(Application& app) {
  GtkWindow* window = app.main_window();
  // One handler serves both signals, since the event itself says whether focus came or went. The
  // plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  auto on_focus = +[](GtkWidget*, GdkEventFocus* event, gpointer data) -> gboolean {
    auto* events = static_cast<Events*>(data);
    (void)events->emit("window-focus-changed", Json(event->in != 0));
    // FALSE lets the signal go on to GTK's own focus handling; TRUE would stop it here.
    return FALSE;
  };
  // The signal data is a bare pointer to the event layer, which must therefore outlive these
  // connections.
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), &app.events());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), &app.events());
}

}  // namespace skiffly
