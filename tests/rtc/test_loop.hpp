// The test's stand-in for the host's main thread: tasks posted from any thread run here, in
// order, while the test waits for a condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <glib.h>

#include "rtc/post.hpp"

namespace skiffly::rtc {

class TestLoop {
 public:
  Post post() {
    return [this](Task task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      ready_.notify_one();
    };
  }

  // Runs posted tasks (and the default GLib context) until `done` holds; false on timeout.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::deque<Task> batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !tasks_.empty(); });
        batch.swap(tasks_);
      }
      for (Task& task : batch) task();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
};

}  // namespace skiffly::rtc
