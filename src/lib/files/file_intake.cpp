#include "files/file_intake.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <gio/gio.h>

#include "core/result.hpp"
#include "handles/gobject_ptr.hpp"

namespace skiffly::files {
namespace fs = std::filesystem;
namespace {

// Names on disk are bytes; the page and the wire want UTF-8. Invalid bytes become U+FFFD.
std::string utf8_name(const fs::path& name) {
  const GCharPtr shown(g_filename_display_name(name.c_str()));
  return shown.get();
}

std::string quoted(const std::string& relative_path) {
  return "\"" + relative_path + "\"";
}

// Opened and closed again, so that a file the user cannot read is reported now and not halfway
// through a share. Non-blocking and without following links: the entry is a regular file.
Status check_readable(const fs::path& path, const std::string& shown) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error{"Cannot read " + quoted(shown) + ": " + std::strerror(errno)};
  ::close(fd);
  return Ok{};
}

struct Walk {
  Intake intake;

  void file(const fs::path& path, std::string relative_path, std::uint64_t size) {
    if (Status readable = check_readable(path, relative_path); !readable) {
      intake.errors.push_back(std::move(readable).error().text);
      return;
    }
    SharedFile shared;
    shared.path = path;
    shared.name = utf8_name(path.filename());
    shared.type = media_type_of(path.filename());
    shared.size = size;
    shared.relative_path = std::move(relative_path);
    intake.files.push_back(std::move(shared));
  }

  // `inner`: a folder below the one the user gave.
  void folder(const fs::path& dir, const std::string& relative_dir, bool inner) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      intake.errors.push_back("Cannot open the folder " + quoted(relative_dir) + ": " +
                              ec.message());
      return;
    }
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      intake.errors.push_back("Cannot list the folder " + quoted(relative_dir) + ": " +
                              ec.message());
    }
    // The given folder's own emptiness is an error (nothing to share), said by walk_folder.
    if (inner && entries.empty() && !ec) {
      intake.empty_folders++;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    for (const fs::directory_entry& entry : entries) {
      const std::string relative = relative_dir + "/" + utf8_name(entry.path().filename());
      // lstat, not stat: a link is seen as a link.
      const fs::file_status status = entry.symlink_status(ec);
      if (ec) {
        intake.errors.push_back("Cannot read " + quoted(relative) + ": " + ec.message());
        continue;
      }
      if (fs::is_symlink(status)) {
        intake.links_skipped++;
      } else if (fs::is_directory(status)) {
        folder(entry.path(), relative, true);
      } else if (fs::is_regular_file(status)) {
        const std::uintmax_t size = entry.file_size(ec);
        if (ec) {
          intake.errors.push_back("Cannot read " + quoted(relative) + ": " + ec.message());
          continue;
        }
        file(entry.path(), relative, size);
      } else {
        intake.errors.push_back("Cannot share " + quoted(relative) + ": not a regular file");
      }
    }
  }
};

void append(Intake& into, Intake&& from) {
  std::move(from.files.begin(), from.files.end(), std::back_inserter(into.files));
  std::move(from.errors.begin(), from.errors.end(), std::back_inserter(into.errors));
  into.links_skipped += from.links_skipped;
  into.empty_folders += from.empty_folders;
}

std::string counted(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string media_type_of(const fs::path& name) {
  gboolean uncertain = FALSE;
  const GCharPtr content_type(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  if (!content_type || uncertain) return "";
  const GCharPtr mime(g_content_type_get_mime_type(content_type.get()));
  return mime ? mime.get() : "";
}

std::string left_out_note(const Intake& intake) {
  std::string note;
  if (intake.links_skipped > 0) {
    note = counted(intake.links_skipped, "link", "links") + " not followed";
  }
  if (intake.empty_folders > 0) {
    if (!note.empty()) note += ", ";
    note += counted(intake.empty_folders, "empty folder", "empty folders") + " left out";
  }
  return note;
}

Intake walk_folder(const fs::path& folder) {
  // "album/" names the folder "album" too.
  const fs::path named = folder.has_filename() ? folder : folder.parent_path();
  const std::string root = utf8_name(named.filename());
  Walk walk;
  walk.folder(folder, root, false);
  // Entries were visited sorted by name, folders depth first: the files are in path order.
  Intake& intake = walk.intake;
  if (intake.files.empty() && intake.errors.empty()) {
    intake.errors.push_back(intake.links_skipped > 0
                                ? "The folder " + quoted(root) +
                                      " holds only symbolic links, which are not shared"
                                : "The folder " + quoted(root) + " is empty");
  }
  return std::move(walk.intake);
}

Intake take_path(const fs::path& path) {
  const std::string shown = utf8_name(path.filename());
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return Intake{{}, {"Cannot read " + quoted(shown) + ": " + ec.message()}};
  if (fs::is_directory(status)) return walk_folder(path);
  if (!fs::is_regular_file(status)) {
    return Intake{{}, {"Cannot share " + quoted(shown) + ": not a regular file"}};
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return Intake{{}, {"Cannot read " + quoted(shown) + ": " + ec.message()}};
  Walk walk;
  // The link the user named is followed: the file behind it is what was chosen.
  const fs::path target = fs::canonical(path, ec);
  walk.file(ec ? path : target, shown, size);
  if (!walk.intake.files.empty()) {
    walk.intake.files.back().name = shown;
    walk.intake.files.back().type = media_type_of(path.filename());
  }
  return std::move(walk.intake);
}

Intake take_paths(const std::vector<fs::path>& paths) {
  Intake all;
  for (const fs::path& path : paths) append(all, take_path(path));
  return all;
}

}  // namespace skiffly::files
