/*
 * Shows a notification with buttons and keeps the page's reply until one is pressed. The command
 * checks the arguments, makes an ask id, stores the reply under it and sends the notification;
 * answered() later splits the button's text into ask id and action id and completes the stored
 * reply. The ask id ties the two halves together: it is the map key, the notification's id and the
 * prefix of each button's target.
 */
#include "app/notification_asks.hpp"

#include <utility>
#include <vector>

#include "core/log.hpp"
#include "framework/application.hpp"
#include "framework/notifications.hpp"

namespace skiffly {
namespace {

struct Choice {
  std::string id;
  std::string label;
};

struct AskParams {
  std::string title;
  std::string body;
  std::vector<Choice> actions;

  static Result<AskParams> decode(const Args& args) {
    auto title = args.text("title");
    if (!title) return std::move(title).error();
    auto body = args.text("body");
    if (!body) return std::move(body).error();
    const Json& raw = args.object();
    const auto found = raw.find("actions");
    if (found == raw.end() || !found->is_array() || found->empty()) {
      return Error{"invalid args `actions` for command `notification.ask`: a list of actions"};
    }
    AskParams params{*title, *body, {}};
    for (const Json& action : *found) {
      // The type checks come first, since get_ref on a value that is not a string throws. A slash
      // in an id is refused because it separates ask from action in the button's target.
      if (!action.is_object() || !action.contains("id") || !action["id"].is_string() ||
          !action.contains("label") || !action["label"].is_string() ||
          action["id"].get_ref<const std::string&>().find('/') != std::string::npos) {
        return Error{
            "invalid args `actions` for command `notification.ask`: each needs an id "
            "(without /) and a label"};
      }
      params.actions.push_back(
          {action["id"].get<std::string>(), action["label"].get<std::string>()});
    }
    return params;
  }
};

}  // namespace

void NotificationAsks::register_command(Application& app) {
  app.commands().add_runner("notification.ask", [this](const Args& args, const Reply& reply) {
    Result<AskParams> params = AskParams::decode(args);
    if (!params) return reply(std::move(params).error());
    GApplication* session = session_application();
    if (!session) return reply(Error{"no application on the session bus to hear the answer"});
    const std::string ask = "ask-" + std::to_string(next_++);
    const GObjectPtr<GNotification> shown =
        desktop_notification(params->title, params->body.c_str());
    for (const Choice& choice : params->actions) {
      // For the first ask, a choice with the id "open" sends "ask-1/open".
      g_notification_add_button_with_target(shown.get(), choice.label.c_str(),
                                            "app.notification-answer", "s",
                                            (ask + "/" + choice.id).c_str());
    }
    waiting_[ask] = reply;
    g_application_send_notification(session, ask.c_str(), shown.get());
  });
}

void NotificationAsks::answered(const std::string& parameter) {
  const auto slash = parameter.find('/');
  const std::string ask = parameter.substr(0, slash);
  const auto found = waiting_.find(ask);
  // Without a slash, substr above took the whole text, so the lookup alone would not prove the
  // form.
  if (slash == std::string::npos || found == waiting_.end()) {
    log::warn("[notification] an answer to no question: " + parameter);
    return;
  }
  // Taken out of the map before it is called, so a second press on the same ask finds nothing and
  // is logged.
  const Reply reply = std::move(found->second);
  waiting_.erase(found);
  if (GApplication* session = session_application()) {
    g_application_withdraw_notification(session, ask.c_str());
  }
  reply(Json(parameter.substr(slash + 1)));
}

}  // namespace skiffly
