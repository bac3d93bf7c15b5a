#include "app/updates.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "framework/application.hpp"
#include "updater/build_config.hpp"
#include "updater/updater_commands.hpp"

namespace skiffly {
namespace {

// Main thread: a modal password dialog; nullopt when the user refuses.
std::optional<std::string> ask_password(GtkWindow* parent, const std::string& text) {
  GtkWidget* dialog =
      gtk_dialog_new_with_buttons("", parent, GTK_DIALOG_MODAL, "_Cancel", GTK_RESPONSE_CANCEL,
                                  "_Install", GTK_RESPONSE_OK, nullptr);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new(text.c_str()));
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_container_add(GTK_CONTAINER(box), entry);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_widget_show_all(dialog);
  std::optional<std::string> password;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
    password = gtk_entry_get_text(GTK_ENTRY(entry));
  }
  // Clear the entry's copy before the widget goes.
  gtk_entry_set_text(GTK_ENTRY(entry), "");
  gtk_widget_destroy(dialog);
  return password;
}

}  // namespace

void register_update_services(Application& app, const boost::asio::any_io_executor& blocking,
                              updater::Relaunch relaunch, std::function<void()> before_restart) {
  // Asked on an updater thread; the dialog runs on the main thread while that thread waits.
  updater::PasswordPrompt prompt = [&app](std::string_view text) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    app.main_queue().post([&app, answer, text = std::string(text)] {
      answer->set_value(ask_password(app.main_window(), text));
    });
    return future.get();
  };
  updater::register_updater(
      app.commands(), blocking,
      std::make_shared<const updater::Updater>(updater::build_config(prompt)));

  app.commands().add_sync<NoParams>(
      "process.restart",
      [&app, relaunch = std::move(relaunch),
       before_restart = std::move(before_restart)](NoParams) -> Result<Json> {
        // The successor must be able to take the instance's name on the session bus.
        if (before_restart) before_restart();
        if (Status started = updater::start_anew(relaunch); !started) {
          return std::move(started).error();
        }
        app.exit(0);
        return nullptr;
      });
}

}  // namespace skiffly
