/*
 * Follows, over the session bus, whether a tray host is registered, and reports changes to one
 * callback. The constructor asks once and blocks for the answer, then subscribes to the watcher's
 * signals and to its name coming and going. Those events either settle the state at once or start
 * an asynchronous question that ends in on_answer. After construction they all meet in set(),
 * which drops repeats before it calls back.
 */
#include "app/tray_host.hpp"

#include <string>

#include "core/log.hpp"

namespace skiffly {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr int kAskTimeoutMs = 2000;

// Returns a floating variant that the call it is passed to consumes, so each question needs a new
// one.
GVariant* host_registered_query() {
  return g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered");
}

// The reply of Properties.Get: (v) holding a boolean. Anything else counts as no host.
bool host_registered_in(GVariant* reply) {
  // Unpacking "(v)" gives a new reference to the inner value, which GVariantPtr then releases.
  GVariant* raw = nullptr;
  g_variant_get(reply, "(v)", &raw);
  const GVariantPtr value(raw);
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(value.get());
}

// Tells the normal case of nobody owning the watcher's name from a real failure; callers log only
// the latter.
bool is_absent(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

// Sets present_ directly, so `changed` does not run for the first answer. Without a bus the
// members stay null or zero, which the destructor checks for.
TrayHostWatch::TrayHostWatch(Changed changed) : changed_(std::move(changed)) {
  GErrorPtr error;
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out_ptr(error)));
  if (!bus_) {
    log::warn("[tray] no session bus, so no tray host: " + error_text(error, "unknown reason"));
    return;
  }
  cancellable_.reset(g_cancellable_new());

  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      host_registered_query(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kAskTimeoutMs, nullptr, out_ptr(error)));
  if (reply) {
    present_ = host_registered_in(reply.get());
  } else if (!is_absent(error.get())) {
    log::warn("[tray] the tray watcher did not answer: " + error_text(error, "unknown reason"));
  }

  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &TrayHostWatch::on_signal, this, nullptr);
  // Also reports the name's current state soon after this call. If the watcher is there,
  // on_appeared asks again, which catches a host that came or went between the first answer and
  // the subscription.
  name_watch_ = g_bus_watch_name_on_connection(
      bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &TrayHostWatch::on_appeared,
      &TrayHostWatch::on_vanished, this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
  // A question still under way completes later with the cancelled error, and on_answer then
  // returns without touching `self`.
  if (cancellable_) g_cancellable_cancel(cancellable_.get());
  if (name_watch_) g_bus_unwatch_name(name_watch_);
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void TrayHostWatch::set(bool present) {
  if (present == present_) return;
  present_ = present;
  log::info(present ? "[tray] a tray host is on the session bus"
                    : "[tray] no tray host on the session bus");
  if (changed_) changed_(present);
}

void TrayHostWatch::ask_async() {
  g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                         "Get", host_registered_query(), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs, cancellable_.get(),
                         &TrayHostWatch::on_answer, this);
}

void TrayHostWatch::on_answer(GObject* bus, GAsyncResult* result, gpointer self) {
  GErrorPtr error;
  const GVariantPtr reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, out_ptr(error)));
  if (!reply) {
    // Cancelled: the watch is gone and `self` with it.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    if (!is_absent(error.get())) {
      log::warn("[tray] the tray watcher did not answer: " + error_text(error, "unknown reason"));
    }
    // A question that fails counts as no host, whatever the reason.
    static_cast<TrayHostWatch*>(self)->set(false);
    return;
  }
  static_cast<TrayHostWatch*>(self)->set(host_registered_in(reply.get()));
}

void TrayHostWatch::on_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
  static_cast<TrayHostWatch*>(self)->ask_async();
}

void TrayHostWatch::on_vanished(GDBusConnection*, const char*, gpointer self) {
  static_cast<TrayHostWatch*>(self)->set(false);
}

void TrayHostWatch::on_signal(GDBusConnection*, const char*, const char*, const char*,
                              const char* signal, GVariant*, gpointer self) {
  auto* watch = static_cast<TrayHostWatch*>(self);
  const std::string_view name(signal);
  if (name == "StatusNotifierHostRegistered") {
    // One registered host is enough, so there is no need to ask.
    watch->set(true);
  } else if (name == "StatusNotifierHostUnregistered") {
    // Another host may still be there: ask.
    watch->ask_async();
  }
}

}  // namespace skiffly
