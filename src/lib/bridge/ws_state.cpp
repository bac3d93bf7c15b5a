#include "bridge/ws_state.hpp"

#include "core/json.hpp"

#include "bridge/relay_grant.hpp"

namespace skiffly::bridge {

std::string id_list(const std::map<std::string, ConnectionEntry, std::less<>>& entries) {
  std::string out = "[";
  bool first = true;
  for (const auto& [id, entry] : entries) {
    if (!first) out += ", ";
    first = false;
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

std::pair<std::uint64_t, RelayGrants> FrameTaps::add_counted(std::string id,
                                                             std::uint64_t generation,
                                                             const std::string& session, Tap tap) {
  std::lock_guard guard(lock_);
  RelayGrants before;
  if (auto found = grants_.find(GrantKey{id, generation, session}); found != grants_.end()) {
    before = found->second;
  }
  const std::uint64_t handle = next_++;
  taps_.emplace(handle, Entry{std::move(id), generation, std::move(tap)});
  return {handle, before};
}

void FrameTaps::deliver(std::string_view id, std::uint64_t generation, const Bytes* frame) {
  std::lock_guard guard(lock_);
  if (!frame) {
    // The server forgets its relays with the connection, and so do we.
    std::erase_if(grants_, [&](const auto& entry) {
      return std::get<0>(entry.first) == id && std::get<1>(entry.first) == generation;
    });
  } else if (std::optional<RelayGrant> grant = read_relay_grant(*frame)) {
    RelayGrants& grants = grants_[GrantKey{std::string(id), generation, grant->session}];
    ++grants.count;
    grants.latest = grant->budget;
  }
  for (const auto& [handle, entry] : taps_) {
    if (entry.id == id && entry.generation == generation) entry.tap(frame);
  }
}

}  // namespace skiffly::bridge
