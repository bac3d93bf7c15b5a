/*
 * Lets coroutines wait for answers that the relay budgets and the writer give through callbacks. A
 * send hands its frame to the budgets, waits if it is held back, and then waits for the write
 * itself. A question about writability waits for one answer and spends nothing. Each wait goes
 * through a latch, because the callback may run on another thread or before the coroutine starts
 * waiting.
 */
#include "bridge/page/relay_send.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/relay_packet_layout.hpp"

namespace skiffly::bridge {
namespace {

namespace asio = boost::asio;

// A value set once from any thread and awaited once, resuming on the awaiting coroutine's
// executor. A value set before the wait is kept for it.
template <class T>
class Latch {
 public:
  void set(T value) {
    std::function<void(T)> waiter;
    {
      std::lock_guard guard(lock_);
      // The first value wins and later ones are ignored.
      if (set_) return;
      set_ = true;
      if (!waiter_) {
        value_ = value;
        return;
      }
      // Taken out under the lock but called after it is released.
      waiter = std::move(waiter_);
    }
    waiter(value);
  }

  // Captures `this`, so the caller must keep the latch alive, and a second wait would replace the
  // first one's waiter.
  asio::awaitable<T> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          // Tracked work keeps the executor's context from running out of work while the handler
          // is only stored.
          const asio::any_io_executor executor = asio::prefer(
              asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          // The handler can only be moved, while std::function needs something copyable, hence the
          // shared pointer.
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void(T)> resume = [held, executor](T value) {
            asio::post(executor, [held, value]() mutable { std::move (*held)(value); });
          };
          std::optional<T> ready;
          {
            // Checks for a value and stores the waiter under one lock, so a set() from another
            // thread cannot slip in between and be lost.
            std::lock_guard guard(lock_);
            if (value_) {
              ready = value_;
            } else {
              waiter_ = resume;
            }
          }
          if (ready) resume(*ready);
        },
        asio::use_awaitable);
  }

 private:
  std::mutex lock_;
  bool set_ = false;
  std::optional<T> value_;
  std::function<void(T)> waiter_;
};

std::string refusal_text(RelaySpend outcome) {
  if (outcome == RelaySpend::peer_left) return "The other end left the relay";
  return "Connection closed";
}

}  // namespace

std::optional<std::string> relay_data_sender(const Bytes& frame) {
  // The size is tested first, so neither the type byte nor the sender id is read from a frame
  // shorter than the header.
  if (frame.size() < kRelayHeaderBytes || static_cast<std::int8_t>(frame[0]) != kRelayData) {
    return std::nullopt;
  }
  const auto sender = frame.begin() + kRelaySenderAt;
  return std::string(sender, sender + kRelayIdBytes);
}

asio::awaitable<Result<Json>> send_relay_data(RelayBudgets& budgets, RelayKey key,
                                              CommandSender sender, Bytes frame) {
  auto written = std::make_shared<Latch<bool>>();
  auto spent = std::make_shared<Latch<RelaySpend>>();
  // The notice is attached before the hand-over, as the writer may finish the packet before send()
  // returns.
  WsBinary packet{std::move(frame), WriteNotice([written](bool ok) { written->set(ok); })};
  const RelayBudgets::Handed handed = budgets.send(
      key, sender, std::move(packet), [spent](RelaySpend outcome) { spent->set(outcome); });
  // The callback is used only for a packet that was held back. Other outcomes come as the return
  // value, and waiting on the latch for them would never end.
  const RelaySpend outcome =
      handed.now == RelaySpend::waiting ? co_await spent->wait() : handed.now;
  if (outcome != RelaySpend::sent) co_return Error{refusal_text(outcome)};
  if (!co_await written->wait()) co_return Error{"Connection closed"};
  co_return Json();
}

Result<WsRelayWritableParams> WsRelayWritableParams::decode(const Args& args) {
  auto id = args.text("id");
  if (!id) return std::move(id).error();
  auto session = args.text("sessionId");
  if (!session) return std::move(session).error();
  return WsRelayWritableParams{std::move(id).value(), std::move(session).value()};
}

asio::awaitable<Result<Json>> ws_relay_writable(std::shared_ptr<WsState> state,
                                                WsRelayWritableParams params) {
  std::optional<ConnectionEntry> entry = find_connection(*state, params.id);
  if (!entry) co_return Error{"Connection not found"};
  auto ready = std::make_shared<Latch<RelaySpend>>();
  const RelayKey key{std::move(params.id), entry->generation, std::move(params.session_id)};
  // The callback may run before this call returns, and the latch then keeps the outcome for the
  // wait.
  state->budgets->when_writable(key, [ready](RelaySpend outcome) { ready->set(outcome); });
  const RelaySpend outcome = co_await ready->wait();
  if (outcome != RelaySpend::sent) co_return Error{refusal_text(outcome)};
  co_return Json();
}

}  // namespace skiffly::bridge
