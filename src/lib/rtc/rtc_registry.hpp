// The page's peer connections and data channels, each under an id of its own, and the "rtc-*"
// events that report on them. Main thread only (the owner's thread), so sends keep the page's
// order. The "rtc.*" commands (rtc_commands.hpp) drive it; a native sender finds its channel here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "commands/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/post.hpp"

namespace skiffly::rtc {

// How often queued bytes are reported to the page while a channel has any.
constexpr unsigned kBufferedReportMs = 10;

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
  // After a send on channel `id`: its queued bytes, reported from now on while any remain.
  std::uint64_t after_send(std::int64_t id);

 private:
  struct ChannelEntry {
    std::int64_t pc;
    std::shared_ptr<DataChannel> channel;
    std::uint64_t reported_buffered = 0;
  };

  void forget_channel(std::int64_t id);
  void emit(const char* name, const Json& payload);
  // Reports a channel's queued bytes when they changed, and keeps reporting while any remain.
  void report_buffered(std::int64_t id);
  void watch_buffered();
  static int on_buffered_tick(void* self);

  Events& events_;
  Post post_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, std::shared_ptr<PeerConnection>> connections_;
  std::map<std::int64_t, ChannelEntry> channels_;
  unsigned buffered_timer_ = 0;
};

}  // namespace skiffly::rtc
