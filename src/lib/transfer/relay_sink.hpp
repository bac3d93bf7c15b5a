// Envelopes through the signalling server as RELAY_DATA frames on the bridge's connection:
// never more packets than the server's budget allows, never more than a few queued in the
// bridge. The budget is read from the server's PACKET_BUDGET frames as they arrive. A relay
// cannot resume a file, so a lost connection, a budget that stops coming, or a budget below 0
// (the server's word that the other end left) ends the stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "bridge/command_queue.hpp"
#include "bridge/relay_grant.hpp"
#include "bridge/ws_state.hpp"
#include "core/relay_packet_layout.hpp"
#include "core/result.hpp"
#include "rtc/post.hpp"
#include "transfer/sink.hpp"

namespace skiffly::transfer {

// Relay packets handed to the bridge and not yet written to its socket, at most.
constexpr int kRelayPacketsQueued = 4;
// The server renews a budget as the recipient takes packets; none for this long while packets
// wait means the recipient or the server has stopped, as the recipient's own stall rule says.
constexpr std::chrono::milliseconds kRelayBudgetWait = std::chrono::seconds(30);

// Why a relay stream ended, in the window's words.
std::string relay_lost_text();
std::string relay_peer_left_text();
std::string relay_stalled_text(std::chrono::milliseconds waited);

struct RelayTarget {
  std::string connection;  // the bridge's connection id
  std::string target_id;   // the peer's session id
  std::string session_id;  // ours
  // What the page's relay channel holds now; the server's next budget packet replaces it.
  std::int64_t budget = 0;
  // How long packets may wait for a budget before the stream fails.
  std::chrono::milliseconds budget_wait = kRelayBudgetWait;
  // How many of the server's budget packets `budget` accounts for. The bridge reads them
  // before the page does: when it has read more, the newest of them is the budget, since the
  // server grants only to a sender that has spent all it had. Unknown means `budget` stands.
  std::optional<std::uint64_t> budgets_seen;
};

class RelaySink : public Sink, public std::enable_shared_from_this<RelaySink> {
 public:
  // Fails when the connection is not open. `post` runs tasks on the owner's thread; `timers`
  // runs the budget wait's timer.
  static Result<std::shared_ptr<RelaySink>> attach(const std::shared_ptr<bridge::WsState>& state,
                                                   RelayTarget target, rtc::Post post,
                                                   const boost::asio::any_io_executor& timers);
  ~RelaySink() override;

  std::size_t headroom() const override { return kRelayHeaderBytes; }
  void push(std::vector<Bytes> envelopes) override;
  bool wants_more() const override { return !stopped_ && waiting_.empty(); }
  bool drained() const override { return waiting_.empty() && queued_ == 0; }
  void stop() override;
  std::optional<BudgetLeft> budget_left() const override {
    return BudgetLeft{budget_, budgets_seen_};
  }

  std::int64_t budget() const { return budget_; }
  // How many of the server's budget packets `budget()` accounts for.
  std::uint64_t budgets_seen() const { return budgets_seen_; }

 private:
  RelaySink(std::shared_ptr<bridge::FrameTaps> taps, bridge::CommandSender sender,
            RelayTarget target, rtc::Post post, const boost::asio::any_io_executor& timers);
  void pump();
  void take_budget(std::int64_t budget);
  // Starts the budget wait when packets wait for a budget, and ends it otherwise.
  void watch_budget();
  void written(bool ok);
  void fail(std::string text);

  std::shared_ptr<bridge::FrameTaps> taps_;
  std::uint64_t tap_ = 0;
  bridge::CommandSender sender_;
  RelayTarget target_;
  rtc::Post post_;
  std::int64_t budget_;
  std::uint64_t budgets_seen_ = 0;
  int queued_ = 0;
  std::deque<Bytes> waiting_;
  bool stopped_ = false;
  boost::asio::steady_timer budget_timer_;
  // Counts the waits started, so that a wait that was ended meanwhile is ignored.
  std::uint64_t budget_waits_ = 0;
  bool budget_waiting_ = false;
};

}  // namespace skiffly::transfer
