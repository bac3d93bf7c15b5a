#include "shared_state.hpp"

#include <vector>

#include "ids.hpp"
#include "websocket_session.hpp"

namespace skiffly::server {

shared_state::shared_state(server_limits limits, std::optional<share_page> page)
    : limits_(limits), page_(std::move(page)) {}

Status shared_state::login(const std::string& id, websocket_session& session) {
  std::lock_guard lock(mutex_);
  auto& mine = sessions_[&session];
  const auto it = ids_.find(id);
  if (it != ids_.end()) {
    if (it->second.session != &session) {
      return Error{"id " + id + " is held by another connection"};
    }
    if (!it->second.reserved) return Ok{};
  }
  if (mine.logged_in >= limits_.ids_per_connection) {
    return Error{"too many ids on one connection (at most " +
                 std::to_string(limits_.ids_per_connection) + ")"};
  }
  if (it != ids_.end()) {
    it->second.reserved = false;
    std::erase(mine.reserved, id);
  } else {
    ids_.emplace(id, holder{&session, false});
  }
  ++mine.logged_in;
  return Ok{};
}

void shared_state::logout(const std::string& id, websocket_session& session) {
  std::lock_guard lock(mutex_);
  const auto it = ids_.find(id);
  if (it == ids_.end() || it->second.session != &session || it->second.reserved) return;
  ids_.erase(it);
  flows_.erase(id);
  --sessions_[&session].logged_in;
}

void shared_state::leave(websocket_session& session) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> gone;
  for (const auto& [id, holder] : ids_) {
    if (holder.session == &session) gone.push_back(id);
  }
  for (const auto& id : gone) drop_id(id);
  sessions_.erase(&session);
}

void shared_state::drop_id(const std::string& id) {
  ids_.erase(id);
  flows_.erase(id);
}

bool shared_state::holds(const std::string& id, const websocket_session& session) const {
  std::lock_guard lock(mutex_);
  const auto it = ids_.find(id);
  return it != ids_.end() && it->second.session == &session && !it->second.reserved;
}

std::shared_ptr<websocket_session> shared_state::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = ids_.find(id);
  if (it == ids_.end() || it->second.reserved) return nullptr;
  // A session leaves under this lock before it is freed, so the pointer is valid here; it
  // may already be expiring, in which case there is nobody to deliver to.
  return it->second.session->weak_from_this().lock();
}

std::string shared_state::reserve_relay_id(websocket_session& session) {
  std::lock_guard lock(mutex_);
  std::string id = random_id();
  while (ids_.contains(id)) id = random_id();
  ids_.emplace(id, holder{&session, true});
  auto& reserved = sessions_[&session].reserved;
  reserved.push_back(id);
  // A connection that never logs in what it is handed must not grow the registry unbounded.
  if (reserved.size() > limits_.ids_per_connection) {
    ids_.erase(reserved.front());
    reserved.pop_front();
  }
  return id;
}

std::shared_ptr<relay_flow> shared_state::flow(const std::string& sender_id,
                                               websocket_session& sender) {
  std::lock_guard lock(mutex_);
  auto& flow = flows_[sender_id];
  if (!flow) {
    flow = std::make_shared<relay_flow>(sender_id, sender.weak_from_this(), limits_.relay_window,
                                        meter_);
  }
  return flow;
}

relay_stats shared_state::stats() const {
  return {meter_->held_bytes.load(), meter_->peak_held_bytes.load()};
}

}  // namespace skiffly::server
