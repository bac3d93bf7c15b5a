// The bridge as the host runs it: commands and events on a two-thread pool, with the events
// and log lines captured for the tests.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "bridge/page/bridge_commands.hpp"
#include "bridge/test_server.hpp"
#include "core/log.hpp"

namespace skiffly::bridge::testing {

struct SeenEvent {
  std::string name;
  Json payload;
};

struct LogLine {
  log::Level level;
  std::string text;
};

// Polls `done` until it holds, for state that has no notification of its own (the registry).
bool eventually(const std::function<bool()>& done);

class BridgeHarness {
 public:
  BridgeHarness();
  ~BridgeHarness();

  Result<Json> call(const std::string& command, Json args);
  // Makes every request before waiting for any reply, as the page does.
  std::vector<Result<Json>> call_all(const std::vector<std::pair<std::string, Json>>& requests);
  // Connects and returns the generation; fails the test on error.
  std::uint64_t connect(const std::string& id, const std::string& url);

  std::vector<SeenEvent> events();
  // The events named "<kind>-<id>" for any kind, in order.
  std::vector<SeenEvent> events_for(const std::string& id);
  bool wait_events(const std::function<bool(const std::vector<SeenEvent>&)>& done);
  bool wait_event(const std::string& name, const Json& payload);

  std::vector<LogLine> lines();
  bool has_line(const std::string& text);
  bool wait_line(const std::string& text);

  // Map ids in order, under the locks, as a command would see them.
  std::vector<std::string> registered_ids();
  std::uint64_t next_generation();

  std::shared_ptr<WsState> state() { return state_; }

 private:
  boost::asio::thread_pool pool_{2};
  Commands commands_;
  Events events_emitter_;
  std::shared_ptr<WsState> state_ = std::make_shared<WsState>();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenEvent> events_;
  std::vector<LogLine> lines_;
};

}  // namespace skiffly::bridge::testing
