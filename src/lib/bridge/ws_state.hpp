// The registry of bridge connections: connection id to the sending end of its command queue
// and its generation. Lock order: WsState's lock, then the map's lock, never the reverse.
// Neither is held across a suspension point or a network operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

#include "bridge/command_queue.hpp"
#include "bridge/relay_budgets.hpp"

namespace skiffly::bridge {

struct ConnectionEntry {
  CommandSender sender;
  std::uint64_t generation;
};

struct ConnectionMap {
  std::shared_mutex lock;
  std::map<std::string, ConnectionEntry, std::less<>> entries;
};

// Native senders that listen to the binary frames one connection receives (a relay sender
// hears there that its relay has ended). Taps run on the reader's thread: they copy and hand on.
class FrameTaps {
 public:
  // A frame, or nullptr once the connection's reading has ended.
  using Tap = std::function<void(const Bytes* frame)>;
  std::uint64_t add(std::string id, std::uint64_t generation, Tap tap);
  void remove(std::uint64_t tap);
  void deliver(std::string_view id, std::uint64_t generation, const Bytes* frame);

 private:
  struct Entry {
    std::string id;
    std::uint64_t generation;
    Tap tap;
  };
  std::mutex lock_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> taps_;
};

struct WsState {
  std::mutex lock;
  // Also held by every writer task, which removes its own entry when it ends.
  std::shared_ptr<ConnectionMap> connections = std::make_shared<ConnectionMap>();
  // Generations are never reused: the first registered connection gets 0.
  std::shared_ptr<std::atomic<std::uint64_t>> next_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Has its own lock, taken alone.
  std::shared_ptr<FrameTaps> taps = std::make_shared<FrameTaps>();
  // The relay budgets of every connection's senders; its lock is taken alone too.
  std::shared_ptr<RelayBudgets> budgets = std::make_shared<RelayBudgets>();
};

// The ids in map order as `["a", "b"]`, each quoted and escaped as a JSON string.
std::string id_list(const std::map<std::string, ConnectionEntry, std::less<>>& entries);

// The one way to a connection: its sending end and generation, looked up under WsState's lock
// and then the map's, and copied out so that nothing is sent under either. With `ids`, the
// connected ids as `id_list` writes them, seen under the same locks.
std::optional<ConnectionEntry> find_connection(WsState& state, std::string_view id,
                                               std::string* ids = nullptr);

}  // namespace skiffly::bridge
