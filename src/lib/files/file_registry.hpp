// The files the user has given the application, each behind an opaque handle. The page sees
// handles and the records it needs for the file list; paths stay in the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace skiffly::files {

struct SharedFile {
  std::filesystem::path path;
  // The name on the wire: the file's name, or the folder's name and the path inside it.
  std::string relative_path;
  std::string name;
  std::string type;
  std::uint64_t size = 0;
};

// Read from the main thread (choosers, drops) and the worker pool (streams).
class FileRegistry {
 public:
  // Registers a file and returns its handle, unique for the life of the registry.
  std::string add(SharedFile file);
  std::optional<SharedFile> find(std::string_view handle) const;
  // Forgets every handle given out so far (a new selection replaces the old one).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SharedFile, std::less<>> files_;
  std::uint64_t next_ = 1;
};

}  // namespace skiffly::files
