// The page's web notifications, shown as the desktop's own (GNotification through the
// application that owns our name on the session bus): the application's icon and desktop
// entry, and a "Show" that brings the window (the action "app.show", which the application
// registers). A process without that application sends them to the notification service
// directly, without buttons.
#pragma once

#include <string>

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "handles/gobject_ptr.hpp"

namespace skiffly {

// The icon that the desktop entry names.
inline constexpr const char* kNotificationIcon = "skiffly";

// The application that owns our name on the session bus, or null.
GApplication* session_application();

// A notification with the application's icon, whose click runs "app.show".
GObjectPtr<GNotification> desktop_notification(const std::string& title, const char* body);

// Grants our page's origin the notification permission from the start.
void allow_page_notifications(WebKitWebContext* context, const char* origin);

// Shows every web notification of `view` through org.freedesktop.Notifications.
void route_notifications(WebKitWebView* view);

}  // namespace skiffly
