// What the tray menu's items and a click on the tray icon do to the window.
#pragma once

#include <optional>
#include <string_view>

#include "app/tray_placement.hpp"

namespace skiffly {

class Application;

enum class TrayEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  std::optional<TrayRect> rect;  // the icon's rectangle, when the tray can tell
};

// "quit" ends the application with 0; "quick_share" shows and focuses the window.
void on_tray_menu(Application& app, std::string_view id);

// A released left click toggles the window, placing a shown one below the icon.
void on_tray_click(Application& app, const TrayEvent& event);

}  // namespace skiffly
