/*
 * Wires the bridge's commands to a thread pool and records the events and log lines that come out,
 * so that tests can wait for them. Replies come back through promises; events and lines arrive in
 * callbacks that append under mutex_ and signal changed_. The waiting methods sleep on that
 * condition for up to kPatience, while registry state is read under the bridge's own locks.
 */
#include "bridge/bridge_harness.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace skiffly::bridge::testing {

BridgeHarness::BridgeHarness() {
  register_bridge(commands_, pool_.get_executor(), events_emitter_, state_);
  events_emitter_.listen([this](const std::string& name, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({name, payload});
    changed_.notify_all();
  });
  // The sink is set by a free function and cleared by the destructor, so two harnesses must not be
  // alive at once.
  log::set_sink([this](log::Level level, std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(line)});
    changed_.notify_all();
  });
}

BridgeHarness::~BridgeHarness() {
  // Close whatever is still open and let the writers finish, so no task outlives the harness.
  for (const auto& id : registered_ids()) (void)call("ws_close", Json{{"id", id}});
  (void)eventually([&] { return registered_ids().empty(); });
  // The join must finish before the members go, since pool threads may still be in the callbacks
  // that use them. The sink captures this as well, so it is cleared before lines_ is destroyed.
  pool_.stop();
  pool_.join();
  log::set_sink({});
}

Result<Json> BridgeHarness::call(const std::string& command, Json args) {
  // Shared with the callback because a reply may come after the wait below has given up and this
  // function has returned.
  auto reply = std::make_shared<std::promise<Result<Json>>>();
  auto future = reply->get_future();
  commands_.dispatch(command, std::move(args),
                     [reply](Result<Json> result) { reply->set_value(std::move(result)); });
  if (future.wait_for(kPatience) != std::future_status::ready) {
    return Error{"test: no reply to " + command};
  }
  return future.get();
}

std::vector<Result<Json>> BridgeHarness::call_all(
    const std::vector<std::pair<std::string, Json>>& requests) {
  // Replies are collected in request order, whatever order they finish in, so replies[i] belongs
  // to requests[i].
  std::vector<std::future<Result<Json>>> futures;
  for (const auto& [command, args] : requests) {
    auto reply = std::make_shared<std::promise<Result<Json>>>();
    futures.push_back(reply->get_future());
    commands_.dispatch(command, args,
                       [reply](Result<Json> result) { reply->set_value(std::move(result)); });
  }
  std::vector<Result<Json>> replies;
  for (auto& future : futures) {
    if (future.wait_for(kPatience) != std::future_status::ready) {
      replies.emplace_back(Error{"test: no reply"});
    } else {
      replies.push_back(future.get());
    }
  }
  return replies;
}

std::uint64_t BridgeHarness::connect(const std::string& id, const std::string& url) {
  Result<Json> reply = call("ws_connect", Json{{"id", id}, {"url", url}});
  EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().text);
  // All bits set, a generation that no test reaches, so later comparisons fail too.
  if (!reply.ok()) return ~std::uint64_t{0};
  return reply->get<std::uint64_t>();
}

std::vector<SeenEvent> BridgeHarness::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<SeenEvent> BridgeHarness::events_for(const std::string& id) {
  std::vector<SeenEvent> out;
  // The first dash after "ws-" must be the one that starts the suffix. For id "b", "ws-open-a-b"
  // ends in "-b", but its first dash is at 7 and the suffix starts at 9, so it is left to id
  // "a-b".
  const std::string suffix = "-" + id;
  for (auto& event : events()) {
    if (event.name.size() > suffix.size() && event.name.starts_with("ws-") &&
        event.name.ends_with(suffix) &&
        event.name.find('-', 3) == event.name.size() - suffix.size()) {
      out.push_back(std::move(event));
    }
  }
  return out;
}

bool BridgeHarness::wait_events(const std::function<bool(const std::vector<SeenEvent>&)>& done) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so events already recorded count. It runs with mutex_
  // held and must not call events() or lines(), which lock it again.
  return changed_.wait_for(lock, kPatience, [&] { return done(events_); });
}

bool BridgeHarness::wait_event(const std::string& name, const Json& payload) {
  return wait_events([&](const std::vector<SeenEvent>& events) {
    for (const auto& event : events) {
      if (event.name == name && event.payload == payload) return true;
    }
    return false;
  });
}

std::vector<LogLine> BridgeHarness::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool BridgeHarness::has_line(const std::string& text) {
  for (const auto& line : lines()) {
    if (line.text == text) return true;
  }
  return false;
}

bool BridgeHarness::wait_line(const std::string& text) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] {
    for (const auto& line : lines_) {
      if (line.text == text) return true;
    }
    return false;
  });
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> BridgeHarness::registered_ids() {
  // State lock first, then the map lock; taking them in the opposite order elsewhere could
  // deadlock.
  std::lock_guard state_lock(state_->lock);
  std::shared_lock map_lock(state_->connections->lock);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : state_->connections->entries) ids.push_back(id);
  return ids;
}

std::uint64_t BridgeHarness::next_generation() {
  std::lock_guard state_lock(state_->lock);
  return state_->next_generation->load();
}

}  // namespace skiffly::bridge::testing
