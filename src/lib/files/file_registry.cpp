/*
 * A mutex-guarded map from handles to files.
 */
#include "files/file_registry.hpp"

namespace skiffly::files {

std::string FileRegistry::add(SharedFile file) {
  std::lock_guard lock(mutex_);
  // Counts "f1", "f2" and on; clear() leaves the counter alone, so an old handle never comes to
  // name a newer file.
  std::string handle = "f" + std::to_string(next_++);
  files_.emplace(handle, std::move(file));
  return handle;
}

std::optional<SharedFile> FileRegistry::find(std::string_view handle) const {
  std::lock_guard lock(mutex_);
  auto found = files_.find(handle);
  if (found == files_.end()) return std::nullopt;
  // A copy made under the lock, so a later clear() cannot pull it away.
  return found->second;
}

void FileRegistry::clear() {
  std::lock_guard lock(mutex_);
  files_.clear();
}

}  // namespace skiffly::files
