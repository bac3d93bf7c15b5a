#include "app/single_instance.hpp"

#include <string>

#include "framework/log.hpp"

namespace skiffly {

SingleInstance::~SingleInstance() {
  release();
}

Result<InstanceRole> SingleInstance::claim(const char* app_id, std::function<void()> activated) {
  // The primary's registration starts the toolkit, which would end the process without a display.
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
  release();
  activated_ = std::move(activated);
  // The toolkit's application carries the launcher's startup id to the running instance, so
  // that the window manager lets the shown window take focus.
  app_ = gtk_application_new(app_id, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* instance = static_cast<SingleInstance*>(self);
                     if (instance->activated_) instance->activated_();
                   }),
                   this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    log::warn(std::string("[instance] cannot register on the session bus, running on its own: ") +
              error->message);
    g_error_free(error);
    release();
    return InstanceRole::primary;
  }
  if (!g_application_get_is_remote(G_APPLICATION(app_))) return InstanceRole::primary;

  g_application_activate(G_APPLICATION(app_));
  // The request is sent without waiting for an answer: make sure it has left before we end.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    if (!g_dbus_connection_flush_sync(bus, nullptr, &error)) {
      Error e{std::string("cannot ask the running instance to show its window: ") + error->message};
      g_error_free(error);
      return e;
    }
  }
  return InstanceRole::secondary;
}

void SingleInstance::release() {
  if (!app_) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (bus) g_object_ref(bus);
  // Dropping the application releases its name; the flush sends that on before we go on.
  g_object_unref(app_);
  app_ = nullptr;
  if (bus) {
    GError* error = nullptr;
    if (!g_dbus_connection_flush_sync(bus, nullptr, &error)) {
      log::warn(std::string("[instance] releasing the name may not have reached the bus: ") +
                error->message);
      g_error_free(error);
    }
    g_object_unref(bus);
  }
}

}  // namespace skiffly
