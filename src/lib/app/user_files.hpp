// Where the user's files come in: GTK's own file chooser and drops on the window. The page
// never sees a path: each file is registered and the page gets its record (see
// files/file_records.hpp for the payload).
//
// - Command "files.choose" {folder: bool}: opens the native chooser, for several files or for
//   one folder, and replies with the payload once the user has chosen (empty lists on cancel).
// - Command "files.release" {}: forgets every handle; the page calls it when no share uses them.
// - The web view's own chooser requests (a file input clicked) get the same native chooser; the
//   request itself is cancelled and the payload arrives as the event "files-chosen".
// - Drops of files and folders on the window (the drop's text/uri-list) are taken before the
//   engine sees them: the event "files-drag" (true while such a drag is over the window, false
//   when it leaves or drops) and then "files-dropped" with the payload.
// Folders are walked on the worker pool, so that a large folder does not stall the window.
//
// For automation in builds that allow it, SKIFFLY_TEST_CHOOSER=path1:path2:... answers every
// chooser with those paths without showing a dialog.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/json.hpp"
#include "files/file_registry.hpp"

namespace skiffly {

class Application;

// What the window's hiding needs to know of the gestures under way (main thread only).
struct FileGestures {
  // Our choosers on screen: focus moving to one is not the user turning away.
  int choosers_open = 0;
  // A drag of files is over the window, or its drop is being taken.
  bool drag_inside = false;
  // Drags of files that have come over the window so far.
  unsigned drags_entered = 0;
};

// Registers "files.choose" and "files.release".
void register_file_commands(Application& app, const std::shared_ptr<files::FileRegistry>& registry,
                            FileGestures& gestures);

// Files given by name (a launch's command line): walked and registered on the worker pool as a
// drop's are; `done` gets the page's payload on a pool thread.
void take_named_files(Application& app, const std::shared_ptr<files::FileRegistry>& registry,
                      std::vector<std::filesystem::path> paths, std::function<void(Json)> done);

// Main thread, once the window exists: the web view's chooser requests and drops.
void connect_file_gestures(Application& app, const std::shared_ptr<files::FileRegistry>& registry,
                           FileGestures& gestures);

}  // namespace skiffly
