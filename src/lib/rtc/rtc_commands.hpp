// The page's peer connections: the "rtc.*" commands that make and drive them, and the "rtc-*"
// events that report on them. Commands and hooks run on the owner's thread (the main thread),
// so sends keep the page's order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "commands/commands.hpp"
#include "commands/events.hpp"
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

  // Registers the commands; they keep `registry` alive.
  static void register_commands(const std::shared_ptr<RtcRegistry>& registry, Commands& commands);

  std::size_t connection_count() const { return connections_.size(); }
  // The native channel behind a page's channel id, for a native sender on it.
  Result<std::shared_ptr<DataChannel>> find_channel(std::int64_t id) const { return channel(id); }

 private:
  struct ChannelEntry {
    std::int64_t pc;
    std::shared_ptr<DataChannel> channel;
    std::uint64_t reported_buffered = 0;
  };

  Result<std::int64_t> create(const Json& ice_servers);
  Status close(std::int64_t pc);
  Result<std::shared_ptr<PeerConnection>> connection(std::int64_t pc) const;
  Result<std::shared_ptr<DataChannel>> channel(std::int64_t id) const;
  Json adopt(std::int64_t pc, const std::shared_ptr<DataChannel>& channel);
  void forget_channel(std::int64_t id);
  void emit(const char* name, Json payload);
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

// Makes the registry and registers its commands; the page's events go through `events`.
std::shared_ptr<RtcRegistry> register_rtc_commands(Commands& commands, Events& events, Post post);

}  // namespace skiffly::rtc
