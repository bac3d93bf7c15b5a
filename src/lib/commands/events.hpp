// Named events from the host to the page, broadcast to every listener in emission order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace skiffly {

class Events {
 public:
  using Listener = std::function<void(const std::string& name, const Json& payload)>;
  using ListenerId = std::uint64_t;

  // Listeners are called under the emitter's lock, so they see one global order; they must
  // only hand the event on (queue it), never emit or block.
  ListenerId listen(Listener listener);
  void unlisten(ListenerId id);

  // Fails for names with characters other than letters, digits and - / : _.
  Status emit(std::string_view name, const Json& payload);

  static bool valid_name(std::string_view name);

 private:
  std::mutex mutex_;
  ListenerId next_id_ = 1;
  std::map<ListenerId, Listener> listeners_;
};

}  // namespace skiffly
