// Travels with one relay packet in its recipient's queue and reports how the packet left the
// server (written, or discarded with a closing connection), whichever way that was.
#pragma once

#include <functional>
#include <utility>

namespace skiffly::server {

class relay_ticket {
 public:
  // `release` gets whether the packet was written: the sender's flow here, or a report of the
  // packet's fate to the instance it came from.
  explicit relay_ticket(std::function<void(bool)> release) : release_(std::move(release)) {}
  relay_ticket(const relay_ticket&) = delete;
  relay_ticket& operator=(const relay_ticket&) = delete;
  ~relay_ticket() {
    if (release_) release_(delivered_);
  }

  void mark_delivered() { delivered_ = true; }

 private:
  std::function<void(bool)> release_;
  bool delivered_ = false;
};

}  // namespace skiffly::server
