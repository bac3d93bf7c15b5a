#include "bridge/command_queue.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiffly::bridge {

namespace asio = boost::asio;

namespace detail {

using ReceiveHandler = asio::any_completion_handler<void(std::optional<WsCommand>)>;

struct QueueCore {
  std::mutex mutex;
  std::deque<WsCommand> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // A receive that found nothing waits here; `waiter_executor` keeps its executor's work
  // counted while it waits.
  ReceiveHandler waiter;
  asio::any_io_executor waiter_executor;
};

namespace {

void complete(ReceiveHandler handler, asio::any_io_executor executor,
              std::optional<WsCommand> value) {
  asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
    std::move(handler)(std::move(value));
  });
}

}  // namespace
}  // namespace detail

std::pair<CommandSender, CommandReceiver> make_command_queue() {
  auto core = std::make_shared<detail::QueueCore>();
  return {CommandSender(core), CommandReceiver(core)};
}

CommandSender::CommandSender(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.core_) {}

CommandSender::CommandSender(CommandSender&& other) noexcept : core_(std::move(other.core_)) {}

CommandSender& CommandSender::operator=(const CommandSender& other) {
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
  detail::ReceiveHandler handler;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(core_->mutex);
    if (--core_->senders == 0 && core_->waiter) {
      handler = std::move(core_->waiter);
      executor = std::move(core_->waiter_executor);
    }
  }
  if (handler) detail::complete(std::move(handler), std::move(executor), std::nullopt);
  core_.reset();
}

std::optional<WsCommand> CommandSender::put(WsCommand command) const {
  detail::ReceiveHandler handler;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return command;
    if (!core_->waiter) {
      core_->items.push_back(std::move(command));
      return std::nullopt;
    }
    handler = std::move(core_->waiter);
    executor = std::move(core_->waiter_executor);
  }
  detail::complete(std::move(handler), std::move(executor), std::move(command));
  return std::nullopt;
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::QueueCore> core)
    : core_(std::move(core)) {}

CommandReceiver::~CommandReceiver() {
  if (!core_) return;
  std::deque<WsCommand> dropped;
  std::lock_guard lock(core_->mutex);
  core_->receiver_alive = false;
  dropped.swap(core_->items);
}

asio::awaitable<std::optional<WsCommand>> CommandReceiver::receive() {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto initiate = [this, executor](detail::ReceiveHandler handler) {
    std::optional<WsCommand> ready;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->items.empty() && core_->senders > 0) {
        core_->waiter = std::move(handler);
        core_->waiter_executor = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        return;
      }
      if (!core_->items.empty()) {
        ready = std::move(core_->items.front());
        core_->items.pop_front();
      }
    }
    detail::complete(std::move(handler), executor, std::move(ready));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::optional<WsCommand>)>(initiate,
                                                                          asio::use_awaitable);
}

}  // namespace skiffly::bridge
