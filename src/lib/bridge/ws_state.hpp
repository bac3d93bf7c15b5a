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
#include <tuple>
#include <utility>

#include "core/json.hpp"

#include "bridge/command_queue.hpp"

namespace skiffly::bridge {

struct ConnectionEntry {
  CommandSender sender;
  std::uint64_t generation;
};

struct ConnectionMap {
  std::shared_mutex lock;
  std::map<std::string, ConnectionEntry, std::less<>> entries;
};

// The relay budget grants one session has been sent on one connection so far.
struct RelayGrants {
  std::uint64_t count = 0;
  std::int32_t latest = 0;
};

// Native senders that listen to the binary frames one connection receives (a relay sender
// reads its budget packets there). Taps run on the reader's thread: they copy and hand on.
// The relay budget grants are counted here too, in the order read, so that a sender that
// starts later knows which grants it has missed.
class FrameTaps {
 public:
  // A frame, or nullptr once the connection's reading has ended.
  using Tap = std::function<void(const Bytes* frame)>;
  std::uint64_t add(std::string id, std::uint64_t generation, Tap tap);
  // As `add`, with the grants `session` has had before the tap: every later one reaches it.
  std::pair<std::uint64_t, RelayGrants> add_counted(std::string id, std::uint64_t generation,
                                                    const std::string& session, Tap tap);
  void remove(std::uint64_t tap);
  void deliver(std::string_view id, std::uint64_t generation, const Bytes* frame);

 private:
  struct Entry {
    std::string id;
    std::uint64_t generation;
    Tap tap;
  };
  // Connection id, generation, session id.
  using GrantKey = std::tuple<std::string, std::uint64_t, std::string>;
  std::mutex lock_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> taps_;
  std::map<GrantKey, RelayGrants, std::less<>> grants_;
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
};

// The ids in map order as `["a", "b"]`, each quoted and escaped as a JSON string.
std::string id_list(const std::map<std::string, ConnectionEntry, std::less<>>& entries);

// The one way to a connection: its sending end and generation, looked up under WsState's lock
// and then the map's, and copied out so that nothing is sent under either. With `ids`, the
// connected ids as `id_list` writes them, seen under the same locks.
std::optional<ConnectionEntry> find_connection(WsState& state, std::string_view id,
                                               std::string* ids = nullptr);

}  // namespace skiffly::bridge
