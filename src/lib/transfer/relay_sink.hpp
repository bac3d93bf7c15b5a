// Envelopes through the signalling server as RELAY_DATA frames on the bridge's connection:
// each spent from the relay's budget, which the bridge keeps (bridge::RelayBudgets) for every
// sender on the relay, and never more than a few queued in the bridge. A relay cannot resume a
// file, so a lost connection, a budget that stops coming, or a budget below 0 (the server's
// word that the other end left) ends the stream.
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
#include "bridge/relay_budgets.hpp"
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
  // How long a packet may wait for a budget before the stream fails.
  std::chrono::milliseconds budget_wait = kRelayBudgetWait;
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

  // The relay's sender, as the bridge keeps its budget.
  const bridge::RelayKey& relay() const { return key_; }

 private:
  RelaySink(std::shared_ptr<bridge::FrameTaps> taps, std::shared_ptr<bridge::RelayBudgets> budgets,
            bridge::RelayKey key, bridge::CommandSender sender, RelayTarget target, rtc::Post post,
            const boost::asio::any_io_executor& timers);
  void pump();
  // The bridge's word on the packet that waited for a budget.
  void spent(bridge::RelaySpend outcome);
  // Starts the budget wait while a packet waits for a budget, and ends it otherwise.
  void watch_budget();
  void written(bool ok);
  void fail(std::string text);

  std::shared_ptr<bridge::FrameTaps> taps_;
  std::uint64_t tap_ = 0;
  std::shared_ptr<bridge::RelayBudgets> budgets_;
  bridge::RelayKey key_;
  bridge::CommandSender sender_;
  RelayTarget target_;
  rtc::Post post_;
  // Handed to the bridge and not yet written.
  int queued_ = 0;
  std::deque<Bytes> waiting_;
  // The one packet of ours that waits in the bridge for a budget, while one does.
  std::optional<std::uint64_t> unspent_;
  bool stopped_ = false;
  boost::asio::steady_timer budget_timer_;
  // Counts the waits started, so that a wait that was ended meanwhile is ignored.
  std::uint64_t budget_waits_ = 0;
  bool budget_waiting_ = false;
};

}  // namespace skiffly::transfer
