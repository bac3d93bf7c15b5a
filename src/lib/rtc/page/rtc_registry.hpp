// The page's peer connections and data channels, each under an id of its own, and the "rtc-*"
// events that report on them: the page's side of the rtc library, on its face (PeerConnection,
// DataChannel). Main thread only (the owner's thread), so sends keep the page's order. The
// "rtc.*" commands (rtc_commands.hpp) drive it; a native sender finds its channel here.
//
// Events, in the order they happen:
//   rtc-icecandidate {pc, candidate: {candidate, sdpMid, sdpMLineIndex} | null (gathering done)}
//   rtc-iceconnectionstatechange, rtc-connectionstatechange, rtc-signalingstatechange {pc, state}
//     (state as state_text() writes it, as is readyState)
//   rtc-datachannel {pc, channel, label, protocol, ordered, id, readyState, maxMessageSize}
//   rtc-open {channel, maxMessageSize}; rtc-message {channel, data | text};
//   rtc-error {channel, message}; rtc-close {channel}
//   rtc-bufferedamount {channel, taken, bufferedAmount}: the channel's send queue, the one
//     source of the page's bufferedAmount. A send request's `upTo` is the page's running count
//     of bytes sent on the channel; `taken` echoes it for the last request dealt with, sent or
//     refused, and `bufferedAmount` is what the channel still holds, so the page's figure is
//     (bytes it handed to send) - taken + bufferedAmount. Reported after each send request,
//     then as the channel's own low signal says the queue fell: to the page's threshold
//     (rtc.set_buffered_amount_low_threshold) and to each half, down to empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "commands/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/post.hpp"
#include "rtc/state.hpp"

namespace skiffly::rtc {

// A queue of at most this many bytes is next reported when empty, not at its half.
constexpr std::uint64_t kSmallQueueBytes = 64 * 1024;

// The queue level at which a channel holding `queued` bytes is next reported: the page's
// `threshold` when the queue is above it, so its low event comes on time, or else half the
// queue, so that a page reading bufferedAmount sees it drain. Below `queued` unless it is 0.
std::uint64_t next_report_level(std::uint64_t queued, std::uint64_t threshold);

class RtcRegistry : public std::enable_shared_from_this<RtcRegistry> {
 public:
  RtcRegistry(Events& events, Post post);
  ~RtcRegistry();
  RtcRegistry(const RtcRegistry&) = delete;
  RtcRegistry& operator=(const RtcRegistry&) = delete;

  // A new connection with the first STUN server of the page's `iceServers`; its id.
  Result<std::int64_t> create(const Json& ice_servers);
  // Closing an unknown or closed connection is no fault.
  Status close(std::int64_t pc);
  Result<std::shared_ptr<PeerConnection>> find_connection(std::int64_t pc) const;
  Result<std::shared_ptr<DataChannel>> find_channel(std::int64_t id) const;
  // Gives a channel of connection `pc` an id and its events; the page's view of it.
  Json adopt(std::int64_t pc, const std::shared_ptr<DataChannel>& channel);
  // After a send request on channel `id`, with the page's running count through it if it gave
  // one: reports the channel's queue.
  void after_send(std::int64_t id, std::optional<std::uint64_t> up_to);
  // The page's bufferedAmountLowThreshold for channel `id`: a level the queue is reported at.
  Status set_low_threshold(std::int64_t id, std::uint64_t bytes);

 private:
  struct ChannelEntry {
    std::int64_t pc;
    std::shared_ptr<DataChannel> channel;
    std::uint64_t taken = 0;
    std::uint64_t low_threshold = 0;
    // The queue as last reported, and the watch for the next report (0 while none is due).
    std::uint64_t reported = 0;
    std::uint64_t low_watch = 0;
  };

  void forget_channel(std::int64_t id);
  void emit(const char* name, const Json& payload);
  // Emits "rtc-bufferedamount" for the channel, and watches its queue for the next report.
  void report_buffered(std::int64_t id);
  void watch_queue(std::int64_t id, ChannelEntry& entry);

  Events& events_;
  Post post_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, std::shared_ptr<PeerConnection>> connections_;
  std::map<std::int64_t, ChannelEntry> channels_;
};

}  // namespace skiffly::rtc
