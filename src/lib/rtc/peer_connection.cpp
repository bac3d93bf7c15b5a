/*
 * Keeps the browser-like state of one connection and leaves the transport to a Webrtcbin: requests
 * go down to it, and its reports come back through the handle_ methods, which record a state and
 * fire the owner's hook. Once closed_ is set, descriptions, candidates and new channels are
 * refused and late reports dropped. A connection finishes either through close(), which is silent,
 * or through end(), which tells the hooks of a failure or of the peer's close; both then release
 * the pipeline. Remote candidates whose media line is not known yet wait until no remote
 * description is pending.
 */
#include "rtc/peer_connection.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/log.hpp"
#include "rtc/detail/webrtcbin.hpp"

namespace skiffly::rtc {

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const Configuration& configuration,
                                                               Post post) {
  if (Status ready = detail::Webrtcbin::init(); !ready) return std::move(ready).error();
  // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
  // start(), which is handed the connection.
  std::shared_ptr<PeerConnection> connection(new PeerConnection(std::move(post)));
  // Both limits must be set before check_silence() can run: at their default of zero, a connected
  // peer would count as silent at the first check.
  connection->silence_limit_ = configuration.silence_limit;
  connection->unanswered_limit_ = configuration.unanswered_limit;
  // On failure the only reference is dropped on return, and the destructor releases whatever was
  // started.
  if (Status started = connection->webrtcbin_->start(configuration, connection); !started) {
    return std::move(started).error();
  }
  return connection;
}

// webrtcbin_ is built from the member post_, as the parameter has been moved from by then; this
// needs post_ to stay declared before webrtcbin_.
PeerConnection::PeerConnection(Post post)
    : post_(std::move(post)), webrtcbin_(std::make_unique<detail::Webrtcbin>(post_)) {}

PeerConnection::~PeerConnection() {
  close();
}

std::uint64_t PeerConnection::max_message_size() const {
  return webrtcbin_->max_message_size();
}

// Applies two limits: silence_limit_ to any silence, and unanswered_limit_ to silence while the
// peer owes an answer. Reaching either one fails the connection. Before the connected state,
// nothing is judged.
void PeerConnection::check_silence() {
  if (closed_ || connection_state_ != State::connected) return;
  const std::int64_t now = detail::Webrtcbin::now();
  const std::int64_t heard = webrtcbin_->last_heard();
  const std::int64_t silent_us = now - heard;
  // Data sent after the last word from the peer, or still waiting in a channel behind data
  // in flight, is owed an acknowledgement; a few queued control bytes are not.
  constexpr std::uint64_t kQueuedDataBytes = 4096;
  bool owed = webrtcbin_->last_sent() > heard;
  for (const auto& channel : channels_) {
    owed = owed || channel->buffered_amount() > kQueuedDataBytes;
  }
  // The debt is timed from the check that first sees it, and forgotten once nothing is owed.
  if (!owed) {
    owed_since_ = 0;
  } else if (owed_since_ == 0) {
    owed_since_ = now;
  }
  // Idle time before the debt does not count. If the peer was last heard at 10 s and a debt is
  // first seen at 61 s, the wait at 64 s is 3 s, not 54 s. If the peer speaks at 63 s but data is
  // still queued, the wait at 64 s is 1 s.
  const std::int64_t unanswered_us = owed ? now - std::max(owed_since_, heard) : 0;
  if (std::chrono::microseconds(silent_us) < silence_limit_ &&
      std::chrono::microseconds(unanswered_us) < unanswered_limit_) {
    return;
  }
  log::info("[rtc] the peer has sent nothing for " + std::to_string(silent_us / 1000000) + " s" +
            (owed ? " while data is owed" : "") + ": connection failed");
  // end() changes the ICE state only for a close, so a failure has to be recorded and reported
  // here.
  ice_connection_state_ = State::failed;
  if (on_ice_connection_state_change) on_ice_connection_state_change(State::failed);
  end(State::failed);
}

void PeerConnection::create_offer(DescriptionDone done) {
  create_description(true, std::move(done));
}

void PeerConnection::create_answer(DescriptionDone done) {
  create_description(false, std::move(done));
}

void PeerConnection::create_description(bool offer, DescriptionDone done) {
  // On a closed connection `done` runs with the error before this call returns.
  if (closed_) return done(Error{"the peer connection is closed"});
  webrtcbin_->create_description(offer, std::move(done));
}

void PeerConnection::set_local_description(const Description& description, Done done) {
  set_description(true, description, std::move(done));
}

void PeerConnection::set_remote_description(const Description& description, Done done) {
  set_description(false, description, std::move(done));
}

void PeerConnection::set_description(bool local, const Description& description, Done done) {
  if (closed_) return done(Error{"the peer connection is closed"});
  // Only remote descriptions are counted, because only they can bring the media lines that remote
  // candidates wait for.
  if (local) return webrtcbin_->set_description(true, description, std::move(done));
  // Counted before the call, so the completion, which counts down, cannot run ahead of it.
  ++remote_descriptions_pending_;
  webrtcbin_->set_description(false, description,
                              [done = std::move(done), self = weak_from_this()](Status status) {
                                // The weak pointer keeps a pending description from holding the
                                // connection alive. It is locked before `done`, which may drop the
                                // last other reference, so that the waiting candidates are still
                                // dealt with afterwards.
                                const auto connection = self.lock();
                                done(std::move(status));
                                if (connection) connection->remote_description_settled();
                              });
}

void PeerConnection::add_ice_candidate(const IceCandidate& candidate, Done done) {
  if (closed_) return done(Error{"the peer connection is closed"});
  std::string text = candidate.candidate;
  // Accepts the SDP attribute form too: "a=candidate:..." becomes "candidate:...".
  if (text.starts_with("a=")) text.erase(0, 2);
  // An empty candidate marks the end of the remote candidates; webrtcbin needs no word of it.
  if (text.empty()) return done(Ok{});
  if (!text.starts_with("candidate:")) {
    return done(Error{"not an ICE candidate: \"" + candidate.candidate + "\""});
  }
  int mline_index = candidate.sdp_mline_index;
  // A negative index means none was given, and the mid decides. An index that was given is used
  // without looking at the mid.
  if (mline_index < 0) mline_index = webrtcbin_->remote_mline_of(candidate.sdp_mid);
  if (mline_index < 0 && remote_descriptions_pending_ > 0) {
    // Its media line may be in the remote description webrtcbin is still applying.
    waiting_candidates_.emplace_back(candidate, std::move(done));
    return;
  }
  // With no description pending there is nothing left to wait for. A candidate that waited also
  // ends here if the description was refused or lacked its mid.
  if (mline_index < 0) return done(Error{"the candidate names no known media line"});
  webrtcbin_->add_ice_candidate(static_cast<unsigned>(mline_index), text);
  // Ok means the candidate was handed over, without waiting for word of its use.
  done(Ok{});
}

void PeerConnection::remote_description_settled() {
  // With two descriptions pending, the first to settle only brings the count to 1; the candidates
  // go on after the second.
  if (--remote_descriptions_pending_ > 0) return;
  // The list is emptied before the loop, because a `done` may set another remote description, and
  // add_ice_candidate() would then append to the list again.
  for (auto& [candidate, done] : std::exchange(waiting_candidates_, {})) {
    add_ice_candidate(candidate, std::move(done));
  }
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(
    const std::string& label, const DataChannelInit& init) {
  if (closed_) return Error{"the peer connection is closed"};
  auto channel = webrtcbin_->create_data_channel(label, init);
  // Kept so that check_silence() sees its queue and close() or end() can finish it.
  if (channel) channels_.push_back(*channel);
  return channel;
}

void PeerConnection::close() {
  if (!closed_) {
    // Set before the channels are closed, so that reports this causes are dropped by the handle_
    // methods.
    closed_ = true;
    // Closed one by one first, so that the far end hears of it rather than waiting for its
    // liveness rule.
    for (const auto& channel : channels_) {
      if (channel->ready_state() == State::open) channel->close();
      channel->end(false);
    }
    // Written directly, not through the handle_ methods, so no state hook fires.
    ice_connection_state_ = State::closed;
    connection_state_ = State::closed;
    signaling_state_ = State::closed;
  }
  // Also reached when the connection is already closed, as when the destructor runs after end().
  // Webrtcbin::release() must therefore accept a repeated call, then with no channels.
  release_pipeline();
}

void PeerConnection::release_pipeline() {
  // Hands over the references and leaves channels_ empty.
  webrtcbin_->release(std::exchange(channels_, {}));
}

void PeerConnection::handle_candidate(unsigned mline_index, std::string candidate) {
  if (closed_) return;
  std::string mid = webrtcbin_->local_mid(mline_index);
  // The owner gets the text without the SDP prefix, the form add_ice_candidate() works with.
  if (candidate.starts_with("a=")) candidate.erase(0, 2);
  if (on_ice_candidate) {
    on_ice_candidate(
        IceCandidate{std::move(candidate), std::move(mid), static_cast<int>(mline_index)});
  }
}

void PeerConnection::handle_gathering_complete() {
  if (closed_) return;
  if (on_ice_candidate) on_ice_candidate(std::nullopt);
}

void PeerConnection::handle_ice_connection_state(State state) {
  if (closed_ || state == ice_connection_state_) return;
  // Read before the state is overwritten. A move from connected or completed to failed ends the
  // connection; one from checking to failed is only reported, and the pipeline stays.
  const bool was_connected =
      ice_connection_state_ == State::connected || ice_connection_state_ == State::completed;
  ice_connection_state_ = state;
  if (on_ice_connection_state_change) on_ice_connection_state_change(state);
  // The keepalive checks stopped getting answers: the peer has gone without a word.
  if (state == State::failed && was_connected) end(State::failed);
}

void PeerConnection::handle_connection_state(State state) {
  if (closed_ || state == connection_state_) return;
  // Only recorded and reported: even a failed state arriving here does not release the pipeline.
  connection_state_ = state;
  if (on_connection_state_change) on_connection_state_change(state);
}

void PeerConnection::handle_signaling_state(State state) {
  if (closed_ || state == signaling_state_) return;
  signaling_state_ = state;
  if (on_signaling_state_change) on_signaling_state_change(state);
}

void PeerConnection::handle_data_channel(const std::shared_ptr<DataChannel>& channel) {
  if (closed_) {
    // Came in after the close: ended without being announced to the owner or kept.
    channel->end(false);
    return;
  }
  channels_.push_back(channel);
  if (on_data_channel) on_data_channel(channel);
  // Must follow on_data_channel, in which the owner sets the channel's hooks, as RtcRegistry does
  // in adopt(). An open signalled earlier would find no on_open.
  channel->catch_up_open();
}

void PeerConnection::handle_pipeline_error(bool peer_closed, const std::string& text) {
  if (closed_) return;
  log::info("[rtc] connection ends: " + text);
  // A close by the peer ends as closed, any other pipeline error as failed.
  end(peer_closed ? State::closed : State::failed);
}

void PeerConnection::end(State state) {
  closed_ = true;
  // Hooks may drop the last reference to this connection.
  auto keep = shared_from_this();
  for (const auto& channel : channels_) channel->end(true);
  // For a failure the ICE state is left to the callers that detect one. A failed pipeline thus
  // changes only the connection state: ICE may still read connected.
  if (ice_connection_state_ != state && state == State::closed) {
    ice_connection_state_ = state;
    if (on_ice_connection_state_change) on_ice_connection_state_change(state);
  }
  // Skipped if handle_connection_state() has already reported the same state, so the owner hears
  // it once.
  if (connection_state_ != state) {
    connection_state_ = state;
    if (on_connection_state_change) on_connection_state_change(state);
  }
  // Comes last, after the hooks have run, and empties channels_.
  release_pipeline();
}

}  // namespace skiffly::rtc
