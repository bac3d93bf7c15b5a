/*
 * Passes envelopes to the bridge one at a time, each paid for from the relay's budget. push fills
 * waiting_, and pump empties it while fewer than four packets are queued and none waits for a
 * budget; written and spent report back and pump again. Callbacks from the bridge, the tap and the
 * timer go through post_ with a weak pointer, so they neither touch the sink directly nor keep it
 * alive. Failures meet in fail, which stops the sink before it reports.
 */
#include "transfer/relay_sink.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace skiffly::transfer {

std::string relay_lost_text() {
  return "Lost the connection to the signalling server, which relays this share. A share "
         "cannot resume: it has to be shared again.";
}

std::string relay_peer_left_text() {
  return "The other end of this share left the signalling server's relay. A share cannot "
         "resume: it has to be shared again.";
}

// Whole seconds, rounded down: 30000 ms reads as 30 s, 1500 ms as 1 s.
std::string relay_stalled_text(std::chrono::milliseconds waited) {
  return "The signalling server took no more of this share for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) +
         " s. A share cannot resume: it has to be shared again.";
}

Result<std::shared_ptr<RelaySink>> RelaySink::attach(const std::shared_ptr<bridge::WsState>& state,
                                                     RelayTarget target, rtc::Post post,
                                                     const boost::asio::any_io_executor& timers) {
  if (target.target_id.size() != kRelayIdBytes || target.session_id.size() != kRelayIdBytes) {
    return Error{"relay ids are 8 characters"};
  }
  std::optional<bridge::ConnectionEntry> found = bridge::find_connection(*state, target.connection);
  if (!found) return Error{"Connection lost"};
  bridge::RelayKey key{target.connection, found->generation, target.session_id};
  std::shared_ptr<RelaySink> sink(new RelaySink(state->taps, state->budgets, std::move(key),
                                                std::move(found->sender), std::move(target),
                                                std::move(post), timers));
  // The budget is the bridge's; the stream only listens for the relay's end.
  const std::weak_ptr<RelaySink> weak = sink;
  // The tap needs a weak pointer to the sink, so it is added once a shared_ptr owns the sink, not
  // in the constructor.
  sink->tap_ = sink->taps_->add(
      sink->key_.connection, sink->key_.generation,
      [weak, session = sink->key_.session, post = sink->post_](const Bytes* received) {
        // A null frame is taken as the end of the connection.
        if (!received) {
          post([weak] {
            if (auto self = weak.lock()) self->fail(relay_lost_text());
          });
          return;
        }
        std::optional<bridge::RelayGrant> grant = bridge::read_relay_grant(*received);
        // The server sends a budget below 0 only when the other end has left the relay.
        if (!grant || grant->session != session || grant->budget >= 0) return;
        post([weak] {
          if (auto self = weak.lock()) self->fail(relay_peer_left_text());
        });
      });
  return sink;
}

RelaySink::RelaySink(std::shared_ptr<bridge::FrameTaps> taps,
                     std::shared_ptr<bridge::RelayBudgets> budgets, bridge::RelayKey key,
                     bridge::CommandSender sender, RelayTarget target, rtc::Post post,
                     const boost::asio::any_io_executor& timers)
    : taps_(std::move(taps)),
      budgets_(std::move(budgets)),
      key_(std::move(key)),
      sender_(std::move(sender)),
      target_(std::move(target)),
      post_(std::move(post)),
      budget_timer_(timers) {}

RelaySink::~RelaySink() {
  stop();
}

void RelaySink::push(std::vector<Bytes> envelopes) {
  if (stopped_) return;
  for (Bytes& envelope : envelopes) {
    // The header overwrites the front of the envelope, so envelopes must be sealed with headroom()
    // bytes reserved there.
    write_relay_header(envelope, kRelayData, target_.target_id, target_.session_id);
    waiting_.push_back(std::move(envelope));
  }
  pump();
}

// One packet at a time may wait in the bridge, so that a stop leaves nothing of ours there.
void RelaySink::pump() {
  bool moved = false;
  // With six envelopes and enough budget, four are handed over and two stay in waiting_ until
  // written frees a slot.
  while (!stopped_ && !unspent_ && !waiting_.empty() && queued_ < kRelayPacketsQueued) {
    const std::weak_ptr<RelaySink> weak = weak_from_this();
    bridge::WriteNotice notice([weak, post = post_](bool ok) {
      post([weak, ok] {
        if (auto self = weak.lock()) self->written(ok);
      });
    });
    const bridge::RelayBudgets::Handed handed = budgets_->send(
        key_, sender_, bridge::WsBinary{std::move(waiting_.front()), std::move(notice)},
        [weak, post = post_](bridge::RelaySpend outcome) {
          post([weak, outcome] {
            if (auto self = weak.lock()) self->spent(outcome);
          });
        });
    // The packet's bytes were moved out above, so the entry goes whatever the outcome.
    waiting_.pop_front();
    if (handed.now == bridge::RelaySpend::peer_left) return fail(relay_peer_left_text());
    if (handed.now == bridge::RelaySpend::connection_lost) return fail(relay_lost_text());
    // A packet that waits for a budget also takes a slot in queued_. Its ticket ends this loop and
    // lets stop withdraw it.
    if (handed.now == bridge::RelaySpend::waiting) unspent_ = handed.ticket;
    ++queued_;
    moved = true;
  }
  watch_budget();
  if (moved && waiting_.empty() && on_ready) on_ready();
}

void RelaySink::spent(bridge::RelaySpend outcome) {
  if (stopped_) return;
  // Cleared first, so that a stop reached through fail does not withdraw a ticket that is already
  // settled.
  unspent_.reset();
  if (outcome == bridge::RelaySpend::peer_left) return fail(relay_peer_left_text());
  if (outcome != bridge::RelaySpend::sent) return fail(relay_lost_text());
  // A budget is the server's sign of life: a later wait starts again from here.
  if (budget_waiting_) {
    // Cleared before pump: if the next packet has to wait too, watch_budget would otherwise see no
    // change and let the old timer run on.
    budget_waiting_ = false;
    ++budget_waits_;
    budget_timer_.cancel();
  }
  pump();
}

void RelaySink::watch_budget() {
  const bool starved = !stopped_ && unspent_.has_value();
  // No change leaves a running timer alone, so further pushes do not extend the wait.
  if (starved == budget_waiting_) return;
  budget_waiting_ = starved;
  // Cancelling cannot recall a timer task that is already posted. If wait 5 has expired and a
  // budget then raises the count to 6, the task finds 5 out of date and does nothing.
  const std::uint64_t wait = ++budget_waits_;
  if (!starved) {
    budget_timer_.cancel();
    return;
  }
  budget_timer_.expires_after(target_.budget_wait);
  budget_timer_.async_wait(
      [weak = weak_from_this(), post = post_, wait](const boost::system::error_code& ec) {
        if (ec) return;
        post([weak, wait] {
          auto self = weak.lock();
          if (!self || self->budget_waits_ != wait || !self->budget_waiting_) return;
          self->fail(relay_stalled_text(self->target_.budget_wait));
        });
      });
}

void RelaySink::written(bool ok) {
  if (stopped_) return;
  --queued_;
  if (!ok) return fail(relay_lost_text());
  pump();
  // Called even while envelopes wait or after pump has called it, since this write may be what
  // turned drained true. A pump that failed has cleared the hook.
  if (on_ready) on_ready();
}

void RelaySink::fail(std::string text) {
  if (stopped_) return;
  // Taken out before stop, which clears the hooks, and called last, when the sink is already
  // stopped.
  auto failed = std::move(on_failed);
  stop();
  if (failed) failed(std::move(text));
}

// Safe to repeat, as the destructor calls it too. Setting stopped_ first makes late written and
// spent tasks return at once. Packets the bridge holds without waiting for a budget are not
// recalled.
void RelaySink::stop() {
  if (stopped_) return;
  stopped_ = true;
  budget_waiting_ = false;
  ++budget_waits_;
  budget_timer_.cancel();
  taps_->remove(tap_);
  // A packet still waiting for a budget is not sent after the stream's end.
  if (unspent_) budgets_->withdraw(*unspent_);
  unspent_.reset();
  waiting_.clear();
  on_ready = nullptr;
  on_failed = nullptr;
}

}  // namespace skiffly::transfer
