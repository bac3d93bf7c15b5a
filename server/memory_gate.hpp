// A count of bytes held against a bound, shared between threads. What is over the bound
// waits: a waiter is called once the count is back under it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace skiffly::server {

class memory_gate {
 public:
  explicit memory_gate(std::size_t capacity) : capacity_(capacity) {}
  memory_gate(const memory_gate&) = delete;
  memory_gate& operator=(const memory_gate&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t used() const;
  std::size_t peak() const;
  // Whether the count is under the bound.
  bool open() const;

  // Adds `bytes` whatever the count (for what has already arrived).
  void take(std::size_t bytes);
  // Adds `bytes` only if the count stays within the bound.
  bool try_take(std::size_t bytes);
  // Adds `bytes` only while the count is under the bound (it may end up to `bytes` over).
  bool try_take_while_open(std::size_t bytes);
  // Removes `bytes`; calls the waiters once the count is under the bound.
  void give(std::size_t bytes);

  // Calls `resume` now if the gate is open, else once it opens (from the thread that opens it).
  void when_open(std::function<void()> resume);

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::vector<std::function<void()>> waiters_;
};

// Bytes held against a gate, given back when the holder goes.
class gate_charge {
 public:
  gate_charge() = default;
  gate_charge(std::shared_ptr<memory_gate> gate, std::size_t bytes)
      : gate_(std::move(gate)), bytes_(bytes) {}
  gate_charge(gate_charge&& other) noexcept
      : gate_(std::move(other.gate_)), bytes_(std::exchange(other.bytes_, 0)) {}
  gate_charge& operator=(gate_charge&& other) noexcept {
    if (this != &other) {
      reset();
      gate_ = std::move(other.gate_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~gate_charge() { reset(); }

  std::size_t bytes() const { return bytes_; }
  // Holds `more` bytes besides, taken by the caller.
  void add(std::size_t more) { bytes_ += more; }
  void reset() {
    if (gate_ && bytes_ > 0) gate_->give(bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<memory_gate> gate_;
  std::size_t bytes_ = 0;
};

}  // namespace skiffly::server
