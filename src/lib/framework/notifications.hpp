// The page's web notifications, shown through the desktop's notification service (D-Bus).
#pragma once

#include <webkit2/webkit2.h>

namespace skiffly {

// Grants our page's origin the notification permission from the start.
void allow_page_notifications(WebKitWebContext* context, const char* origin);

// Shows every web notification of `view` through org.freedesktop.Notifications.
void route_notifications(WebKitWebView* view);

}  // namespace skiffly
