// Files handed to the application by name: on its command line ("skiffly FILE…", a file
// manager's "Open With") or by a later launch through the running instance. Each hand-over
// shows the window and starts a share of them exactly as a drop does (same walk, same texts).
// The first launch's files wait until the page asks for them, so that none arrive before it
// listens.
//
// - Command "files.opened" {}: the page is ready for files; replies with the payload of the
//   files given so far (see files/file_records.hpp), or null when there are none. Files given
//   after that come as the event "files-dropped".
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "files/file_registry.hpp"

namespace skiffly {

class Application;

// Main thread only.
struct OpenedFiles {
  std::vector<std::filesystem::path> waiting;
  bool page_ready = false;
};

// Registers "files.opened"; `opened` must outlive the application's commands.
void register_opened_files(Application& app, const std::shared_ptr<files::FileRegistry>& registry,
                           OpenedFiles& opened);

// Main thread. Shows the window, and gives `paths` to the page now or once it asks.
void open_files(Application& app, const std::shared_ptr<files::FileRegistry>& registry,
                OpenedFiles& opened, std::vector<std::filesystem::path> paths);

}  // namespace skiffly
