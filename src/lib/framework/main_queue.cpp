#include "framework/main_queue.hpp"

#include <glib.h>

namespace skiffly {

MainQueue::~MainQueue() {
  std::lock_guard lock(mutex_);
  if (source_) g_source_remove(source_);
}

void MainQueue::post(Task task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // One idle source drains everything posted so far; a new one is added only when none is
  // pending, so tasks keep their order whatever thread posted them.
  if (!source_) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

int MainQueue::drain(void* self) {
  auto* queue = static_cast<MainQueue*>(self);
  std::deque<Task> batch;
  {
    std::lock_guard lock(queue->mutex_);
    batch.swap(queue->tasks_);
    queue->source_ = 0;
  }
  for (Task& task : batch) task();
  return G_SOURCE_REMOVE;
}

}  // namespace skiffly
