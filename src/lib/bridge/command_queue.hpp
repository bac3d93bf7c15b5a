// The unbounded command queue of one connection: any number of senders, one receiver.
// Putting never waits; the receiver waits from a coroutine and learns when every sender is gone.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bridge/ws_command.hpp"

namespace skiffly::bridge {

namespace detail {
struct QueueCore;
}

// The text of a put that failed because the receiver is gone.
inline constexpr std::string_view kQueueReceiverGone = "sending on a closed channel";

// A counted handle: the queue counts as closed for the receiver once every copy is gone.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<detail::QueueCore> core);
  CommandSender(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept;
  CommandSender& operator=(const CommandSender& other);
  CommandSender& operator=(CommandSender&& other) noexcept;
  ~CommandSender();

  // Queues the command; hands it back when the receiver no longer exists.
  [[nodiscard]] std::optional<WsCommand> put(WsCommand command) const;

 private:
  void release();

  std::shared_ptr<detail::QueueCore> core_;
};

class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<detail::QueueCore> core);
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) = delete;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  // Discards whatever is still queued; later puts fail.
  ~CommandReceiver();

  // The next command in queue order, or nothing once the queue is empty and every sender is
  // gone. Resumes on the awaiting coroutine's executor. One receive at a time.
  boost::asio::awaitable<std::optional<WsCommand>> receive();

 private:
  std::shared_ptr<detail::QueueCore> core_;
};

std::pair<CommandSender, CommandReceiver> make_command_queue();

}  // namespace skiffly::bridge
