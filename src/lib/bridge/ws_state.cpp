/*
 * Copies connection entries out of the shared registry under its two locks, and passes received
 * frames to the taps whose id and generation both match.
 */
#include "bridge/ws_state.hpp"

#include "core/json.hpp"

namespace skiffly::bridge {

std::string id_list(const std::map<std::string, ConnectionEntry, std::less<>>& entries) {
  std::string out = "[";
  bool first = true;
  for (const auto& [id, entry] : entries) {
    if (!first) out += ", ";
    first = false;
    // The replace handler keeps dump from throwing on an id that is not valid UTF-8.
    out += Json(id).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += "]";
  return out;
}

std::optional<ConnectionEntry> find_connection(WsState& state, std::string_view id,
                                               std::string* ids) {
  std::lock_guard state_lock(state.lock);
  ConnectionMap& map = *state.connections;
  std::shared_lock map_lock(map.lock);
  // Filled before the lookup, so the caller has the list even when the id is not found.
  if (ids) *ids = id_list(map.entries);
  auto entry = map.entries.find(id);
  if (entry == map.entries.end()) return std::nullopt;
  return entry->second;
}

std::uint64_t FrameTaps::add(std::string id, std::uint64_t generation, Tap tap) {
  std::lock_guard guard(lock_);
  const std::uint64_t handle = next_++;
  taps_.emplace(handle, Entry{std::move(id), generation, std::move(tap)});
  return handle;
}

void FrameTaps::remove(std::uint64_t tap) {
  std::lock_guard guard(lock_);
  taps_.erase(tap);
}

// Taps run with lock_ held, so a tap must not call add or remove. In return, once remove has come
// back, its tap is neither running nor called again.
void FrameTaps::deliver(std::string_view id, std::uint64_t generation, const Bytes* frame) {
  std::lock_guard guard(lock_);
  for (const auto& [handle, entry] : taps_) {
    if (entry.id == id && entry.generation == generation) entry.tap(frame);
  }
}

}  // namespace skiffly::bridge
