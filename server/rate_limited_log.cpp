/*
 * Counts under the mutex and logs after releasing it, so a slow log does not hold up other
 * threads.
 */
#include "rate_limited_log.hpp"

#include <utility>

#include "core/log.hpp"

namespace skiffly::server {

void rate_limited_log::warn(const std::string& line) {
  std::size_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // With a 10 s interval, lines at 0, 3, 7 and 11 s give two written; the second reports 2 left
    // out. any_ lets the first line through whatever the clock reads.
    if (any_ && now - last_ < interval_) {
      ++suppressed_;
      ++suppressed_total_;
      return;
    }
    any_ = true;
    last_ = now;
    left_out = std::exchange(suppressed_, 0);
    ++written_;
  }
  if (left_out == 0) return log::warn(line);
  log::warn(line + " (and " + std::to_string(left_out) + " more like it since the last line)");
}

std::size_t rate_limited_log::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::size_t rate_limited_log::suppressed_total() const {
  std::lock_guard lock(mutex_);
  return suppressed_total_;
}

}  // namespace skiffly::server
