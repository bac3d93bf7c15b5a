/*
 * Shows the page's notifications by one of two routes: as a GNotification of the registered
 * application, or by a direct D-Bus call when session_application returns null.
 * route_notifications connects the view's signals, after which show picks the route for each
 * notification and on_permission answers permission requests. allow_page_notifications grants one
 * origin ahead of such requests.
 */
#include "framework/notifications.hpp"

#include <string>

#include "core/log.hpp"
#include "framework/webkit_handles.hpp"
#include "handles/gobject_ptr.hpp"
#include "skiffly/settings.hpp"

namespace skiffly {
namespace {

// Runs once the Notify call has ended. By then the page has had its answer, so a failure can only
// be logged.
void on_notify_done(GObject* source, GAsyncResult* result, gpointer) {
  GErrorPtr error;
  const GVariantPtr reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out_ptr(error)));
  if (!reply) log::warn("[notification] not shown: " + error_text(error, "unknown"));
}

// Straight to the notification service, for a process that holds no application on the bus
// (a second instance would not, nor one under automation): no buttons, since nothing here
// would hear them.
void notify_directly(const char* title, const char* body) {
  GErrorPtr error;
  const GObjectPtr<GDBusConnection> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out_ptr(error)));
  if (!bus) {
    log::warn("[notification] no session bus: " + error_text(error, "unknown"));
    return;
  }
  const std::string app_name(settings::kProductName);
  const std::string desktop_entry(settings::kIdentifier);
  // Both builders live on the stack and are used up by g_variant_new below, so they need no
  // clearing. `actions` stays empty.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(desktop_entry.c_str()));
  // The 0 asks for a new notification and does not replace an earlier one; the -1 inside the tuple
  // leaves the expiry to the service. The pending call keeps the connection alive after `bus` goes
  // out of scope.
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, kNotificationIcon, title, body,
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_notify_done, nullptr);
}

gboolean show(WebKitWebView*, WebKitNotification* notification, gpointer) {
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  GApplication* app = session_application();
  if (!app) {
    // A D-Bus string cannot be null, so a missing title or body becomes "".
    notify_directly(title ? title : "", body ? body : "");
    // TRUE tells WebKit that the notification has been dealt with, so it does not show one itself.
    return TRUE;
  }
  const GObjectPtr<GNotification> shown = desktop_notification(title ? title : "", body);
  g_notification_add_button(shown.get(), "Show", "app.show");
  // With a null id, notifications stand side by side and do not replace each other.
  g_application_send_notification(app, nullptr, shown.get());
  return TRUE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  // Every other kind of request, such as camera or location, is refused without asking the user.
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

GApplication* session_application() {
  GApplication* app = g_application_get_default();
  // The order matters: whether an application is remote is known only after registration. A remote
  // one is registered too, but another process owns the name.
  if (!app || !g_application_get_is_registered(app) || g_application_get_is_remote(app)) {
    return nullptr;
  }
  return app;
}

GObjectPtr<GNotification> desktop_notification(const std::string& title, const char* body) {
  GObjectPtr<GNotification> notification(g_notification_new(title.c_str()));
  // A null or empty body leaves a notification with a title alone.
  if (body && *body) g_notification_set_body(notification.get(), body);
  const GObjectPtr<GIcon> icon(g_themed_icon_new(kNotificationIcon));
  g_notification_set_icon(notification.get(), icon.get());
  // A click on the notification itself shows the window.
  g_notification_set_default_action(notification.get(), "app.show");
  return notification;
}

void allow_page_notifications(WebKitWebContext* context, const char* origin) {
  const SecurityOriginPtr page(webkit_security_origin_new_for_uri(origin));
  // A one-item list on the stack: the call only reads it.
  GList allowed{page.get(), nullptr, nullptr};
  // The null third argument is the list of refused origins: there are none.
  webkit_web_context_initialize_notification_permissions(context, &allowed, nullptr);
}

void route_notifications(WebKitWebView* view) {
  // The handlers take no user data, so nothing besides the view has to stay alive for them.
  g_signal_connect(view, "show-notification", G_CALLBACK(&show), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission), nullptr);
}

}  // namespace skiffly
