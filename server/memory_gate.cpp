/*
 * Counts bytes under one mutex and keeps callbacks until the count falls below capacity_. take can
 * push the count past the bound; give lowers it and wakes the waiters.
 */
#include "memory_gate.hpp"

#include <algorithm>

namespace skiffly::server {

std::size_t memory_gate::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t memory_gate::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

bool memory_gate::open() const {
  std::lock_guard lock(mutex_);
  return used_ < capacity_;
}

void memory_gate::take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ += bytes;
  peak_ = std::max(peak_, used_);
}

bool memory_gate::try_take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // take may have left used_ above capacity_, and min keeps the subtraction from wrapping: with
  // capacity 100 and 130 used, 0 is free.
  if (bytes > capacity_ - std::min(used_, capacity_)) return false;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

bool memory_gate::try_take_while_open(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (used_ >= capacity_) return false;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

void memory_gate::give(std::size_t bytes) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(bytes, used_);
    if (used_ < capacity_) ready.swap(waiters_);
  }
  // Called after unlocking, since a resume that uses the gate would deadlock on mutex_.
  for (auto& resume : ready) resume();
}

void memory_gate::when_open(std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (used_ >= capacity_) {
      waiters_.push_back(std::move(resume));
      return;
    }
  }
  resume();
}

}  // namespace skiffly::server
