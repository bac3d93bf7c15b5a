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
  const std::uint64_t generation = found->generation;
  std::shared_ptr<RelaySink> sink(new RelaySink(state->taps, std::move(found->sender),
                                                std::move(target), std::move(post), timers));
  const std::weak_ptr<RelaySink> weak = sink;
  auto [tap, before] = sink->taps_->add_counted(
      sink->target_.connection, generation, sink->target_.session_id,
      [weak, session = sink->target_.session_id, post = sink->post_](const Bytes* received) {
        if (!received) {
          post([weak] {
            if (auto self = weak.lock()) self->fail(relay_lost_text());
          });
          return;
        }
        std::optional<bridge::RelayGrant> grant = bridge::read_relay_grant(*received);
        if (!grant || grant->session != session) return;
        post([weak, budget = grant->budget] {
          if (auto self = weak.lock()) self->take_budget(budget);
        });
      });
  sink->tap_ = tap;
  sink->budgets_seen_ = before.count;
  // A budget packet the bridge read and the page had not yet when it gave its budget.
  if (sink->target_.budgets_seen && before.count > *sink->target_.budgets_seen) {
    sink->budget_ = before.latest;
  }
  return sink;
}

RelaySink::RelaySink(std::shared_ptr<bridge::FrameTaps> taps, bridge::CommandSender sender,
                     RelayTarget target, rtc::Post post, const boost::asio::any_io_executor& timers)
    : taps_(std::move(taps)),
      sender_(std::move(sender)),
      target_(std::move(target)),
      post_(std::move(post)),
      budget_(target_.budget),
      budget_timer_(timers) {}

RelaySink::~RelaySink() {
  stop();
}

void RelaySink::push(std::vector<Bytes> envelopes) {
  if (stopped_) return;
  for (Bytes& envelope : envelopes) {
    write_relay_header(envelope, kRelayData, target_.target_id, target_.session_id);
    waiting_.push_back(std::move(envelope));
  }
  pump();
}

void RelaySink::pump() {
  bool moved = false;
  while (!stopped_ && !waiting_.empty() && budget_ > 0 && queued_ < kRelayPacketsQueued) {
    const std::weak_ptr<RelaySink> weak = weak_from_this();
    bridge::WriteNotice notice([weak, post = post_](bool ok) {
      post([weak, ok] {
        if (auto self = weak.lock()) self->written(ok);
      });
    });
    std::optional<bridge::WsCommand> refused =
        sender_.put(bridge::WsBinary{std::move(waiting_.front()), std::move(notice)});
    waiting_.pop_front();
    if (refused) return fail(relay_lost_text());
    --budget_;
    ++queued_;
    moved = true;
  }
  watch_budget();
  if (moved && waiting_.empty() && on_ready) on_ready();
}

void RelaySink::take_budget(std::int64_t budget) {
  if (stopped_) return;
  budget_ = budget;
  ++budgets_seen_;
  // The server sends a budget below 0 only when the other end has left the relay.
  if (budget < 0) return fail(relay_peer_left_text());
  // A budget packet is the server's sign of life: the wait starts again from here.
  if (budget_waiting_) {
    budget_waiting_ = false;
    ++budget_waits_;
    budget_timer_.cancel();
  }
  pump();
}

void RelaySink::watch_budget() {
  const bool starved = !stopped_ && !waiting_.empty() && budget_ <= 0;
  if (starved == budget_waiting_) return;
  budget_waiting_ = starved;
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
  if (on_ready) on_ready();
}

void RelaySink::fail(std::string text) {
  if (stopped_) return;
  auto failed = std::move(on_failed);
  stop();
  if (failed) failed(std::move(text));
}

void RelaySink::stop() {
  if (stopped_) return;
  stopped_ = true;
  budget_waiting_ = false;
  ++budget_waits_;
  budget_timer_.cancel();
  taps_->remove(tap_);
  waiting_.clear();
  on_ready = nullptr;
  on_failed = nullptr;
}

}  // namespace skiffly::transfer
