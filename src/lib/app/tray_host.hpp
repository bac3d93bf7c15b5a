// Whether the session has a tray host that can show our icon: a StatusNotifierWatcher on the
// session bus with a host registered. The indicator library registers its icon with the watcher
// by itself, also when the watcher appears later; this only tells the rest of the application.
#pragma once

#include <functional>

#include <gio/gio.h>

#include "handles/gobject_ptr.hpp"

namespace skiffly {

class TrayHostWatch {
 public:
  using Changed = std::function<void(bool present)>;

  // Asks the session bus once, synchronously, then follows the watcher's name and its host
  // signals on the calling thread's main context; `changed` runs on every change after that.
  explicit TrayHostWatch(Changed changed);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool present() const { return present_; }

 private:
  void set(bool present);
  void ask_async();
  static void on_appeared(GDBusConnection*, const char*, const char*, gpointer self);
  static void on_vanished(GDBusConnection*, const char*, gpointer self);
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                        GVariant*, gpointer self);
  static void on_answer(GObject* bus, GAsyncResult* result, gpointer self);

  Changed changed_;
  bool present_ = false;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancellable_;
  guint name_watch_ = 0;
  guint subscription_ = 0;
};

}  // namespace skiffly
