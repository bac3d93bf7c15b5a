/*
 * Passes files given by name to the page, either as the reply to "files.opened" or as a
 * "files-dropped" event. The page_ready flag picks the way: until the page's first request, paths
 * collect in the waiting list; the request sets the flag and empties the list, and later paths go
 * out as events.
 */
#include "app/opened_files.hpp"

#include <string>
#include <utility>

#include "app/tray_handlers.hpp"
#include "app/user_files.hpp"
#include "core/log.hpp"
#include "framework/application.hpp"

namespace skiffly {

void register_opened_files(Application& app, const std::shared_ptr<files::FileRegistry>& registry,
                           OpenedFiles& opened) {
  app.commands().add_runner(
      "files.opened", [&app, registry, &opened](const Args&, const Reply& reply) {
        // The page's commands are dispatched on the main thread, which owns the list.
        opened.page_ready = true;
        std::vector<std::filesystem::path> paths = std::move(opened.waiting);
        // A moved-from vector has no promised contents, so it is emptied explicitly for the next
        // request.
        opened.waiting.clear();
        if (paths.empty()) return reply(Json(nullptr));
        take_named_files(app, registry, std::move(paths),
                         [reply](Json payload) { reply(std::move(payload)); });
      });
}

void open_files(Application& app, const std::shared_ptr<files::FileRegistry>& registry,
                OpenedFiles& opened, std::vector<std::filesystem::path> paths) {
  log::info("[files] " + std::to_string(paths.size()) + " paths given by name");
  on_tray_menu(app, "quick_share");
  if (!opened.page_ready) {
    // Appended, so files from several launches before the page is ready come out together in one
    // reply.
    opened.waiting.insert(opened.waiting.end(), paths.begin(), paths.end());
    return;
  }
  take_named_files(app, registry, std::move(paths), [&app](const Json& payload) {
    if (Status sent = app.events().emit("files-dropped", payload); !sent) {
      log::error("[files] files given by name not sent: " + sent.error().text);
    }
  });
}

}  // namespace skiffly
