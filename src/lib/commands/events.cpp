/*
 * Broadcasts named events to the registered listeners, with one mutex held across the whole round
 * of calls so that concurrent emits cannot interleave.
 */
#include "commands/events.hpp"

namespace skiffly {

Events::ListenerId Events::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  const ListenerId id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Events::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// The ranges are spelled out, so the locale has no say: "a:b/1" passes, while "a.b" and an empty
// name do not.
bool Events::valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status Events::emit(std::string_view name, const Json& payload) {
  if (!valid_name(name)) {
    return Error{"Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`"};
  }
  const std::string owned(name);
  std::lock_guard lock(mutex_);
  // Ids only grow, so listeners are called in the order they registered. The mutex is not
  // recursive, so a listener must not call listen or unlisten either.
  for (auto& [id, listener] : listeners_) listener(owned, payload);
  return Ok{};
}

}  // namespace skiffly
