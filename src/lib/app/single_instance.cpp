/*
 * Lets one process per application id serve the launches, using a GApplication on the session bus.
 * claim() registers the id: the first process becomes primary and gets later launches through the
 * "activate" and "open" signals, while a later one finds itself remote, sends its own launch over
 * D-Bus and waits for the answer. If the running instance ends in between, the claim starts over
 * with a new GApplication. Actions can be added once registered, and release() gives the name up.
 */
#include "app/single_instance.hpp"

#include <cstdlib>
#include <string>

#include "core/log.hpp"

namespace skiffly {
namespace {

// Counts the first try too, so there are at most two retries.
constexpr int kAttempts = 3;
constexpr int kActivateTimeoutMs = 10000;
constexpr const char* kStartupIdKey = "desktop-startup-id";

// GApplication keeps a launch's platform data (its startup id) to itself; this subclass keeps
// the id for the "activate" handler.
struct InstanceApp {
  // Has to come first, since GObject treats a pointer to this struct as a pointer to its parent.
  GApplication parent;
  char* startup_id;
};
struct InstanceAppClass {
  GApplicationClass parent_class;
};

G_DEFINE_TYPE(InstanceApp, instance_app, G_TYPE_APPLICATION)

void instance_app_before_emit(GApplication* app, GVariant* platform_data) {
  auto* self = reinterpret_cast<InstanceApp*>(app);
  // Dropped first, so a launch without an id does not inherit the one of the launch before. The
  // lookup stores a copy that this object owns until the next launch or its finalize.
  g_clear_pointer(&self->startup_id, g_free);
  g_variant_lookup(platform_data, kStartupIdKey, "s", &self->startup_id);
  G_APPLICATION_CLASS(instance_app_parent_class)->before_emit(app, platform_data);
}

void instance_app_finalize(GObject* object) {
  g_free(reinterpret_cast<InstanceApp*>(object)->startup_id);
  G_OBJECT_CLASS(instance_app_parent_class)->finalize(object);
}

void instance_app_class_init(InstanceAppClass* klass) {
  G_APPLICATION_CLASS(klass)->before_emit = instance_app_before_emit;
  G_OBJECT_CLASS(klass)->finalize = instance_app_finalize;
}

void instance_app_init(InstanceApp* self) {
  self->startup_id = nullptr;
}

// The running instance went away while we asked (it was quitting): the name is free again.
bool owner_gone(const GError* error) {
  // A call that runs into the timeout gives G_IO_ERROR_TIMED_OUT, which is not listed: an instance
  // that hangs is not taken for one that has gone.
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

// The launcher's startup id, as GApplication passes it on.
GVariant* platform_data() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
  // A GVariant string must be valid UTF-8, so a malformed id is left out.
  if (startup_id && g_utf8_validate(startup_id, -1, nullptr)) {
    g_variant_builder_add(&builder, "{sv}", kStartupIdKey, g_variant_new_string(startup_id));
  }
  return g_variant_builder_end(&builder);
}

// The arguments of org.freedesktop.Application's Activate, or of Open with the files as URIs.
GVariant* launch_arguments(const std::vector<std::filesystem::path>& to_open) {
  // The @ takes the finished a{sv} value as it is, and the new tuple takes over its floating
  // reference.
  if (to_open.empty()) return g_variant_new("(@a{sv})", platform_data());
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const std::filesystem::path& path : to_open) {
    const GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    const GCharPtr uri(g_file_get_uri(file.get()));
    g_variant_builder_add(&uris, "s", uri.get());
  }
  return g_variant_new("(as@a{sv})", &uris, platform_data());
}

}  // namespace

SingleInstance::~SingleInstance() {
  release();
}

Result<InstanceRole> SingleInstance::claim(const char* app_id, Activated activated, Opened opened,
                                           const std::vector<std::filesystem::path>& to_open) {
  release();
  activated_ = std::move(activated);
  opened_ = std::move(opened);
  // Every way through the body returns or starts over. If registering fails three times, the
  // process runs alone as primary; if asking the running instance fails, that is an error unless
  // the instance has gone and a try is left.
  for (int attempt = 1;; ++attempt) {
    app_.reset(G_APPLICATION(g_object_new(instance_app_get_type(), "application-id", app_id,
                                          "flags", G_APPLICATION_HANDLES_OPEN, nullptr)));
    g_signal_connect(app_.get(), "activate", G_CALLBACK(+[](GApplication* app, gpointer self) {
                       auto* instance = static_cast<SingleInstance*>(self);
                       // Stored by instance_app_before_emit, which GApplication calls just before
                       // the signal.
                       const char* id = reinterpret_cast<InstanceApp*>(app)->startup_id;
                       if (instance->activated_) instance->activated_(id ? id : "");
                     }),
                     this);
    g_signal_connect(
        app_.get(), "open",
        G_CALLBACK(+[](GApplication* app, GFile** files, gint count, gchar*, gpointer self) {
          auto* instance = static_cast<SingleInstance*>(self);
          std::vector<std::filesystem::path> paths;
          for (gint i = 0; i < count; ++i) {
            // Another launch names local files; anything else has no path.
            if (const GCharPtr path(g_file_get_path(files[i])); path) {
              paths.emplace_back(path.get());
            } else {
              const GCharPtr uri(g_file_get_uri(files[i]));
              log::warn(std::string("[instance] not a local file: ") + uri.get());
            }
          }
          const char* id = reinterpret_cast<InstanceApp*>(app)->startup_id;
          // When none of the files is local, the callback is not run.
          if (instance->opened_ && !paths.empty()) {
            instance->opened_(std::move(paths), id ? id : "");
          }
        }),
        this);
    GErrorPtr error;
    if (!g_application_register(app_.get(), nullptr, out_ptr(error))) {
      // Registering beside a running instance asks it for its actions: it fails when that
      // instance is just ending, after which the name is free.
      const bool retry = attempt < kAttempts;
      log::warn(std::string("[instance] cannot register on the session bus") +
                (retry ? ", trying again: " : ", running alone: ") +
                error_text(error, "unknown reason"));
      release();
      if (retry) continue;
      return InstanceRole::primary;
    }
    if (!g_application_get_is_remote(app_.get())) return InstanceRole::primary;

    // Waits for the answer, so that a launch never ends having asked an instance that was
    // already gone.
    const GVariantPtr reply(g_dbus_connection_call_sync(
        g_application_get_dbus_connection(app_.get()), app_id,
        g_application_get_dbus_object_path(app_.get()), "org.freedesktop.Application",
        to_open.empty() ? "Activate" : "Open", launch_arguments(to_open), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kActivateTimeoutMs, nullptr, out_ptr(error)));
    if (reply) return InstanceRole::secondary;
    // On the third try even a vanished instance is reported as an error.
    const bool retry = owner_gone(error.get()) && attempt < kAttempts;
    Error failed{"cannot ask the running instance to show its window: " +
                 error_text(error, "unknown reason")};
    release();
    if (!retry) return failed;
    log::info("[instance] the running instance has just ended; starting anew");
  }
}

void SingleInstance::add_action(const char* name, bool with_text,
                                std::function<void(const std::string&)> run) {
  // Actions need a registered application; without one, as when running alone after failed tries,
  // the call is ignored.
  if (!app_ || !g_application_get_is_registered(app_.get())) return;
  const GObjectPtr<GSimpleAction> action(
      g_simple_action_new(name, with_text ? G_VARIANT_TYPE_STRING : nullptr));
  // The handler needs its own copy of `run` on the heap, because the signal fires after this call
  // has returned; the closure's destroy notify deletes it together with the handler.
  g_signal_connect_data(
      action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
        const auto& run = *static_cast<std::function<void(const std::string&)>*>(data);
        run(parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)
                ? g_variant_get_string(parameter, nullptr)
                : "");
      }),
      new std::function<void(const std::string&)>(std::move(run)),
      +[](gpointer data, GClosure*) {
        delete static_cast<std::function<void(const std::string&)>*>(data);
      },
      GConnectFlags(0));
  // The map holds its own reference, so the action outlives the local pointer.
  g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action.get()));
}

void SingleInstance::release() {
  // A second release does nothing, which the destructor relies on after an explicit one.
  if (!app_) return;
  // The connection is kept past the reset below, as the flush needs it after the application is
  // gone.
  const GObjectPtr<GDBusConnection> bus = retain(g_application_get_is_registered(app_.get())
                                                     ? g_application_get_dbus_connection(app_.get())
                                                     : nullptr);
  // Dropping the application releases its name; the flush sends that on before we go on.
  app_.reset();
  GErrorPtr error;
  if (bus && !g_dbus_connection_flush_sync(bus.get(), nullptr, out_ptr(error))) {
    log::warn("[instance] releasing the name may not have reached the bus: " +
              error_text(error, "unknown reason"));
  }
}

}  // namespace skiffly
