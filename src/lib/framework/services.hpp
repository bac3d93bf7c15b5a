// The host services the page may call (as far as the permissions grant): window control,
// clipboard, the URL opener, application information and process control.
#pragma once

#include <filesystem>

namespace skiffly {

class Application;

// Registers the services' commands on the application's command layer.
void register_services(Application& app);

// Emits "window-focus-changed" (true when the window gains focus) for the main window.
void connect_window_events(Application& app);

// The executable as resolved at start; a restart runs this file anew even after an update
// has replaced it.
const std::filesystem::path& executable_path();

// Starts the executable anew and ends this process.
void restart_process(Application& app);

}  // namespace skiffly
