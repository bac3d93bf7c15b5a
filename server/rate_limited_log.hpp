// A log line that may come thousands of times a second (refused connections, accept failures):
// written at most once per interval, with the number of lines left out since the last one.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace skiffly::server {

class rate_limited_log {
 public:
  explicit rate_limited_log(std::chrono::milliseconds interval = std::chrono::seconds(10))
      : interval_(interval) {}

  // Writes `line` as a warning unless one was written less than an interval ago.
  void warn(const std::string& line);
  // Lines written and left out so far.
  std::size_t written() const;
  std::size_t suppressed_total() const;

 private:
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
  bool any_ = false;
  std::size_t suppressed_ = 0;
  std::size_t written_ = 0;
  std::size_t suppressed_total_ = 0;
};

}  // namespace skiffly::server
