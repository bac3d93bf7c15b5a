// When the user has turned away from the window: the window lost focus, and not to one of our
// own choosers; no drag of files has come over it since; and no mouse button is held, since a
// button held elsewhere may be the start of a drag from a file manager towards the window.
// Then the event "window-away" goes to the page, which hides an idle window. Only while a tray
// host can bring the window back: without one the window stays, as any application's does.
#pragma once

#include "app/tray_host.hpp"
#include "app/user_files.hpp"

namespace skiffly {

class Application;

// Main thread, once the window exists.
// `gestures` and `tray_host` must outlive the window.
void watch_window_away(Application& app, FileGestures& gestures, const TrayHostWatch& tray_host);

}  // namespace skiffly
