// The tray icon "main-tray" with its menu, on the application-indicator tray (the library is
// loaded at run time). Such a tray opens the menu on any click and reports no clicks.
#pragma once

#include "core/result.hpp"

namespace skiffly {

class Application;

// The set-up hook: builds the menu ("Quick Share", "Quit") and the tray icon.
Status create_tray(Application& app);

}  // namespace skiffly
