// Work handed to the GTK main thread, run in the order it was posted, from any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace skiffly {

class MainQueue {
 public:
  using Task = std::function<void()>;

  MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  // Safe from any thread; tasks run on the thread that runs the default GLib main context.
  void post(Task task);

 private:
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<Task> tasks_;
  unsigned source_ = 0;
};

}  // namespace skiffly
