// A native peer connection shaped like the browser's RTCPeerConnection, on one webrtcbin in a
// pipeline of its own. Calls and hooks belong to the owner's thread; webrtcbin's callbacks
// reach it through `post`, in the order webrtcbin made them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/post.hpp"
#include "rtc/rtc_types.hpp"
#include "rtc/state.hpp"

namespace skiffly::rtc {

namespace detail {
class Webrtcbin;
}

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  using DescriptionDone = std::function<void(Result<Description>)>;
  using Done = std::function<void(Status)>;

  static Result<std::shared_ptr<PeerConnection>> create(const Configuration& configuration,
                                                        Post post);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Each completes later, on the owner's thread.
  void create_offer(DescriptionDone done);
  void create_answer(DescriptionDone done);
  void set_local_description(const Description& description, Done done);
  void set_remote_description(const Description& description, Done done);
  void add_ice_candidate(const IceCandidate& candidate, Done done);

  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                           const DataChannelInit& init);
  // Ends the connection and its channels without firing their hooks, as the browser does.
  void close();

  // As the browser's iceConnectionState (fresh, checking, connected, completed, ...),
  // connectionState (fresh, connecting, connected, ...) and signalingState (stable,
  // have_local_offer, ...).
  State ice_connection_state() const { return ice_connection_state_; }
  State connection_state() const { return connection_state_; }
  State signaling_state() const { return signaling_state_; }

  // The largest message the peer takes, once its description is set (the default before).
  std::uint64_t max_message_size() const;

  // A local candidate; nothing at the end of gathering.
  std::function<void(std::optional<IceCandidate>)> on_ice_candidate;
  std::function<void(State)> on_ice_connection_state_change;
  std::function<void(State)> on_connection_state_change;
  std::function<void(State)> on_signaling_state_change;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;

 private:
  friend class detail::Webrtcbin;
  explicit PeerConnection(Post post);
  void create_description(bool offer, DescriptionDone done);
  void set_description(bool local, const Description& description, Done done);

  // A remote description webrtcbin has applied or refused: the candidates waiting for it go on.
  void remote_description_settled();

  // Owner thread: what webrtcbin reported.
  void handle_candidate(unsigned mline_index, std::string candidate);
  void handle_gathering_complete();
  void handle_ice_connection_state(State state);
  void handle_connection_state(State state);
  void handle_signaling_state(State state);
  void handle_data_channel(const std::shared_ptr<DataChannel>& channel);
  // The pipeline failed; the SCTP encoder's write failure is how the far end's close shows.
  void handle_pipeline_error(bool peer_closed, const std::string& text);
  // Liveness: webrtcbin has no consent freshness, so the host watches what arrives.
  void check_silence();
  // Fires close on every channel, reports `state` and releases the pipeline.
  void end(State state);
  void release_pipeline();

  Post post_;
  std::unique_ptr<detail::Webrtcbin> webrtcbin_;
  std::vector<std::shared_ptr<DataChannel>> channels_;
  // Remote descriptions handed to webrtcbin and not yet answered, and the candidates that name
  // only a mid not found before they are: the browser chains its operations the same way.
  int remote_descriptions_pending_ = 0;
  std::vector<std::pair<IceCandidate, Done>> waiting_candidates_;
  std::chrono::milliseconds silence_limit_{0};
  std::chrono::milliseconds unanswered_limit_{0};
  // Monotonic time (µs) at which the peer was first seen owing an answer; 0 when it owes none.
  std::int64_t owed_since_ = 0;
  bool closed_ = false;
  State ice_connection_state_ = State::fresh;
  State connection_state_ = State::fresh;
  State signaling_state_ = State::stable;
};

}  // namespace skiffly::rtc
