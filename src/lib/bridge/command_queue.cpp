/*
 * Commands pass from the senders to one receiving coroutine through a QueueCore that both ends
 * share. A put hands its command to a parked receive or, if there is none, appends it to the
 * deque; a receive takes the front item or parks a Waiter. The release that brings the sender
 * count to zero completes a parked receive with nothing. The core's fields are used under its
 * mutex, and waiters are completed after it is unlocked.
 */
#include "bridge/command_queue.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiffly::bridge {

namespace asio = boost::asio;

namespace detail {

// A receive that found the queue empty, parked until a put or the last sender's departure.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the receive on its own executor, never inside the caller.
  virtual void complete(std::optional<WsCommand> value) = 0;
};

using WaiterPtr = std::unique_ptr<Waiter>;

// Hides the handler's type, known only inside receive's initiation, so that QueueCore can hold any
// handler behind one pointer.
template <class Handler>
class WaiterFor final : public Waiter {
 public:
  WaiterFor(Handler handler, const asio::any_io_executor& executor)
      : handler_(std::move(handler)),
        executor_(asio::prefer(executor, asio::execution::outstanding_work.tracked)) {}

  // Moves the handler out, so a waiter can be completed only once.
  void complete(std::optional<WsCommand> value) override {
    asio::post(executor_, [handler = std::move(handler_), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

 private:
  Handler handler_;
  // Tracked, so the executor's context does not run out of work while the receive waits.
  asio::any_io_executor executor_;
};

struct QueueCore {
  std::mutex mutex;
  std::deque<WsCommand> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Set only while items is empty: a receive parks only on an empty deque, and a put serves the
  // waiter before it would queue anything.
  WaiterPtr waiter;
};

}  // namespace detail

std::pair<CommandSender, CommandReceiver> make_command_queue() {
  auto core = std::make_shared<detail::QueueCore>();
  return {CommandSender(core), CommandReceiver(core)};
}

// The core must not be null, which also rules out copying a moved-from sender.
CommandSender::CommandSender(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.core_) {}

// Takes over the other handle's count, so senders stays the same; the other is left null and its
// release does nothing.
CommandSender::CommandSender(CommandSender&& other) noexcept : core_(std::move(other.core_)) {}

CommandSender& CommandSender::operator=(const CommandSender& other) {
  // The temporary is counted before the old handle is released. If both handles are on one queue
  // with 2 senders, the count goes 2, 3, 2 and the queue never looks closed.
  if (this != &other) *this = CommandSender(other);
  return *this;
}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

CommandSender::~CommandSender() {
  release();
}

void CommandSender::release() {
  if (!core_) return;
  detail::WaiterPtr waiter;
  {
    std::lock_guard lock(core_->mutex);
    // With two senders, the first release leaves 1 and the receive stays parked; the second
    // reaches 0 and takes the waiter out to be completed.
    if (--core_->senders == 0) waiter = std::move(core_->waiter);
  }
  if (waiter) waiter->complete(std::nullopt);
  core_.reset();
}

std::optional<WsCommand> CommandSender::put(WsCommand command) const {
  detail::WaiterPtr waiter;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return command;
    if (!core_->waiter) {
      core_->items.push_back(std::move(command));
      return std::nullopt;
    }
    // Nothing is queued ahead of this command while a receive is parked, so handing it over
    // directly keeps the order.
    waiter = std::move(core_->waiter);
  }
  waiter->complete(std::move(command));
  return std::nullopt;
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::QueueCore> core)
    : core_(std::move(core)) {}

CommandReceiver::~CommandReceiver() {
  if (!core_) return;
  // Declared before the lock, so the discarded commands are destroyed after the mutex is unlocked.
  std::deque<WsCommand> dropped;
  std::lock_guard lock(core_->mutex);
  core_->receiver_alive = false;
  dropped.swap(core_->items);
}

asio::awaitable<std::optional<WsCommand>> CommandReceiver::receive() {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto initiate = [this, executor](auto handler) {
    using Handler = decltype(handler);
    auto waiter = std::make_unique<detail::WaiterFor<Handler>>(std::move(handler), executor);
    std::optional<WsCommand> ready;
    {
      std::lock_guard lock(core_->mutex);
      // Commands left behind by departed senders are still delivered one by one; only then does
      // ready stay empty, which tells the receiver that the queue has ended.
      if (core_->items.empty() && core_->senders > 0) {
        core_->waiter = std::move(waiter);
        return;
      }
      if (!core_->items.empty()) {
        ready = std::move(core_->items.front());
        core_->items.pop_front();
      }
    }
    waiter->complete(std::move(ready));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::optional<WsCommand>)>(initiate,
                                                                          asio::use_awaitable);
}

}  // namespace skiffly::bridge
