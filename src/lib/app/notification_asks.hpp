// Notifications that ask the user something, for the page: the command "notification.ask"
// {title, body, actions: [{id, label}]} shows a desktop notification with one button per
// action and replies with the id of the button pressed. The buttons run the application action
// "app.notification-answer" with "<ask>/<action id>". Without the session's application (a
// process under automation) nothing could hear a button: the command fails at once.
#pragma once

#include <map>
#include <string>

#include "commands/commands.hpp"

namespace skiffly {

class Application;

// Main thread only.
class NotificationAsks {
 public:
  // Registers "notification.ask"; `this` must outlive the application's commands.
  void register_command(Application& app);
  // A button was pressed: "<ask>/<action id>", as the action's parameter carries it.
  void answered(const std::string& parameter);

 private:
  std::map<std::string, Reply> waiting_;
  unsigned next_ = 1;
};

}  // namespace skiffly
