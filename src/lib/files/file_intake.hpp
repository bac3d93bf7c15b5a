// Turns the paths the user gave (chosen or dropped) into the files to share: a file stands for
// itself, a folder for every regular file under it. What cannot be shared is reported, with a
// text for the user, never skipped silently.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "files/file_registry.hpp"

namespace skiffly::files {

struct Intake {
  std::vector<SharedFile> files;
  // One text per entry that is not shared, and one per folder with nothing to share.
  std::vector<std::string> errors;
  // What a folder's walk leaves out by design: links inside it, and folders with no entry.
  int links_skipped = 0;
  int empty_folders = 0;
};

// One line for the user on what the walk left out ("2 links not followed, 1 empty folder left
// out"), or empty when nothing was.
std::string left_out_note(const Intake& intake);

// Every regular file under `folder`, its relative path the folder's own name, "/", and the
// path inside it. Symbolic links inside the folder are not followed (neither to files nor to
// folders). Files are ordered by path, component by component.
Intake walk_folder(const std::filesystem::path& folder);

// One path the user named: a folder is walked, a regular file is one file (a link the user
// named is followed: the user chose what it points to), anything else is an error.
Intake take_path(const std::filesystem::path& path);

// The paths in order, their intakes one after another.
Intake take_paths(const std::vector<std::filesystem::path>& paths);

// The media type a file's name suggests ("text/plain"), or empty when the name says nothing.
std::string media_type_of(const std::filesystem::path& name);

}  // namespace skiffly::files
