// The host services the page may call (as far as the permissions grant): window control,
// clipboard, the URL opener, application information and process exit. The restart belongs
// to the update services.
#pragma once

namespace skiffly {

class Application;

// Registers the services' commands on the application's command layer.
void register_services(Application& app);

// Emits "window-focus-changed" (true when the window gains focus) for the main window.
void connect_window_events(Application& app);

}  // namespace skiffly
