/*
 * Checks the command queue from both ends. Commands put through any copy of a sender must reach
 * the receiver in the order they were put, an empty receive must mean that the last sender is
 * gone, and a put without a receiver must return its command. Where a receiver runs, drain turns
 * each command into a string with describe and appends it to a vector owned by the test, so queue
 * and vector have to outlive the run.
 */
#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/command_queue.hpp"

namespace skiffly::bridge {
namespace {

namespace asio = boost::asio;

// Anything that is not text, binary or pong reads as "close", so a new alternative would too until
// it gets its own branch.
std::string describe(const WsCommand& command) {
  if (auto* text = std::get_if<WsText>(&command)) return "text:" + text->text;
  if (auto* binary = std::get_if<WsBinary>(&command)) {
    return "binary:" + std::to_string(binary->bytes.size());
  }
  if (auto* pong = std::get_if<WsPong>(&command)) {
    return "pong:" + std::string(pong->payload.begin(), pong->payload.end());
  }
  return "close";
}

asio::awaitable<void> drain(CommandReceiver& receiver, std::vector<std::string>& seen) {
  for (;;) {
    auto command = co_await receiver.receive();
    if (!command) {
      seen.push_back("closed");
      co_return;
    }
    seen.push_back(describe(*command));
  }
}

TEST(CommandQueue, DeliversInQueueOrderThenReportsClosedWhenEverySenderIsGone) {
  asio::io_context io;
  auto [sender, receiver] = make_command_queue();
  std::vector<std::string> seen;
  {
    CommandSender second = sender;
    // An empty result from put means the queue took the command.
    EXPECT_FALSE(sender.put(WsText{"one"}));
    EXPECT_FALSE(second.put(WsBinary{{1, 2, 3}}));
    EXPECT_FALSE(sender.put(WsPong{{'p'}}));
    EXPECT_FALSE(second.put(WsClose{}));
  }
  asio::co_spawn(io, drain(receiver, seen), asio::detached);
  io.run_for(std::chrono::milliseconds(200));
  // One sender is still alive: everything queued arrives, but the queue is not closed.
  EXPECT_EQ(seen, (std::vector<std::string>{"text:one", "binary:3", "pong:p", "close"}));

  { auto gone = std::move(sender); }
  // A context that ran out of work stays stopped, and run_for would then return at once.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(seen.back(), "closed");
}

TEST(CommandQueue, WaitingReceiverWakesForAPutFromAnotherThread) {
  asio::io_context io;
  auto [sender, receiver] = make_command_queue();
  std::vector<std::string> seen;
  asio::co_spawn(io, drain(receiver, seen), asio::detached);
  // The thread owns the only sender, so the queue closes when the closure is destroyed.
  std::thread producer([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sender.put(WsText{"late"}));
  });
  // The waiting receive keeps the context busy until the sender is gone.
  io.run_for(std::chrono::seconds(10));
  producer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"text:late", "closed"}));
}

TEST(CommandQueue, PutFailsAndHandsTheCommandBackOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_command_queue();
  EXPECT_FALSE(sender.put(WsText{"discarded with the receiver"}));
  { auto gone = std::move(receiver); }
  auto returned = sender.put(WsText{"hello"});
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(describe(*returned), "text:hello");
}

}  // namespace
}  // namespace skiffly::bridge
