// What the tray menu's items do to the window. The tray reports no clicks on its icon, so the
// menu is the only way in.
#pragma once

#include <string_view>

namespace skiffly {

class Application;

// "quit" ends the application with 0; "quick_share" shows and focuses the window.
void on_tray_menu(Application& app, std::string_view id);

}  // namespace skiffly
