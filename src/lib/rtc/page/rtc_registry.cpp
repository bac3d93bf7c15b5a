/*
 * Turns the hooks of native connections and channels into JSON events for the page, and keeps the
 * maps that lead from a page's id back to the native object. create() wires a connection and
 * adopt() a channel, whether it comes from the peer or from a caller. The queue reports form a
 * loop: after_send() or a fired watch runs report_buffered(), which emits and then has
 * watch_queue() set one watch at a lower level, until the queue is reported empty. Posted tasks
 * and watches use weak_from_this(), so the registry must be owned by a shared_ptr.
 */
#include "rtc/page/rtc_registry.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "rtc/message_size.hpp"
#include "skiffly/settings.hpp"

namespace skiffly::rtc {
namespace {

// Used only for the fallback URL; a URL from the page is passed on as written.
constexpr int kStunPort = 19302;

// The first STUN URL the page names, or the build's first STUN host. No TURN.
std::string first_stun_url(const Json& ice_servers) {
  // Anything but an array, null included, goes straight to the fallback.
  if (ice_servers.is_array()) {
    for (const Json& server : ice_servers) {
      // A malformed entry is passed over, not reported. The contains() check must come first,
      // since reading a missing key of a const Json is undefined.
      if (!server.is_object() || !server.contains("urls")) continue;
      const Json& urls = server["urls"];
      // `urls` may be one string or an array of them; a single value is wrapped so that one loop
      // serves both.
      const Json list = urls.is_array() ? urls : Json::array({urls});
      for (const Json& url : list) {
        // The match is on the exact prefix, so "stuns:" and "turn:" URLs are skipped: [{urls:
        // "turn:a"}, {urls: ["stuns:b", "stun:c"]}] gives "stun:c".
        if (url.is_string() && url.get_ref<const std::string&>().starts_with("stun:")) {
          return url.get<std::string>();
        }
      }
    }
  }
  return "stun:" + std::string(settings::kStunHosts[0]) + ":" + std::to_string(kStunPort);
}

// A message size as the page's API gives it: a number, or null for no limit (the page's
// numbers are exact only up to 2^53).
Json size_json(std::uint64_t size) {
  if (size == kNoMessageSizeLimit) return nullptr;
  return size;
}

}  // namespace

// With 200000 bytes queued the half is 100000: a threshold of 150000 gives 150000, one of 20000
// gives 100000, and one of 300000, already above the queue, also gives 100000. With 50000 queued
// and no threshold the next report is at 0.
std::uint64_t next_report_level(std::uint64_t queued, std::uint64_t threshold) {
  const std::uint64_t half = queued <= kSmallQueueBytes ? 0 : queued / 2;
  return threshold < queued ? std::max(threshold, half) : half;
}

RtcRegistry::RtcRegistry(Events& events, Post post) : events_(events), post_(std::move(post)) {}

RtcRegistry::~RtcRegistry() {
  // A caller of find_connection() may still hold a connection, so emptying the map would not be
  // enough. Closing makes it drop later reports, whose hooks would use this registry's pointer.
  for (auto& [id, connection] : connections_) connection->close();
}

void RtcRegistry::emit(const char* name, const Json& payload) {
  // Most callers are hooks with nobody to return an error to, so a failed emit is only logged.
  if (Status sent = events_.emit(name, payload); !sent) log::warn("[rtc] " + sent.error().text);
}

Result<std::int64_t> RtcRegistry::create(const Json& ice_servers) {
  Configuration configuration;
  configuration.stun_url = first_stun_url(ice_servers);
  auto created = PeerConnection::create(configuration, post_);
  if (!created) return std::move(created).error();
  // Taken only once creation has succeeded. Connections and channels share the counter: if the
  // first connection is 1, its first channel may be 2, and no channel is ever 1.
  const std::int64_t pc = next_id_++;
  std::shared_ptr<PeerConnection> connection = *created;
  // Hooks hold the registry by pointer: they die with the connection, which dies before it.
  connection->on_ice_candidate = [this, pc](std::optional<IceCandidate> candidate) {
    Json c = nullptr;
    if (candidate) {
      c = Json{{"candidate", candidate->candidate},
               {"sdpMid", candidate->sdp_mid},
               {"sdpMLineIndex", candidate->sdp_mline_index}};
    }
    emit("rtc-icecandidate", Json{{"pc", pc}, {"candidate", c}});
  };
  connection->on_ice_connection_state_change = [this, pc](State state) {
    emit("rtc-iceconnectionstatechange", Json{{"pc", pc}, {"state", state_text(state)}});
  };
  connection->on_connection_state_change = [this, pc](State state) {
    emit("rtc-connectionstatechange", Json{{"pc", pc}, {"state", state_text(state)}});
  };
  connection->on_signaling_state_change = [this, pc](State state) {
    emit("rtc-signalingstatechange", Json{{"pc", pc}, {"state", state_text(state)}});
  };
  connection->on_data_channel = [this, pc](const std::shared_ptr<DataChannel>& channel) {
    // Adopted before the event goes out, so the id the page receives can already be looked up.
    Json payload = adopt(pc, channel);
    payload["pc"] = pc;
    emit("rtc-datachannel", payload);
  };
  connections_.emplace(pc, std::move(connection));
  return pc;
}

Json RtcRegistry::adopt(std::int64_t pc, const std::shared_ptr<DataChannel>& channel) {
  const std::int64_t id = next_id_++;
  channels_.emplace(id, ChannelEntry{pc, channel});
  // The size the peer agreed to is known by the time the channel opens.
  channel->on_open = [this, id, weak = std::weak_ptr<DataChannel>(channel)] {
    Json payload{{"channel", id}};
    // The hook is stored in the channel itself, so a shared_ptr here would keep the channel alive
    // for good.
    if (auto open = weak.lock()) payload["maxMessageSize"] = size_json(open->max_message_size());
    emit("rtc-open", payload);
  };
  channel->on_binary = [this, id](Bytes data) {
    emit("rtc-message", Json{{"channel", id}, {"data", binary_json(std::move(data))}});
  };
  channel->on_text = [this, id](std::string text) {
    emit("rtc-message", Json{{"channel", id}, {"text", std::move(text)}});
  };
  channel->on_error = [this, id](std::string text) {
    emit("rtc-error", Json{{"channel", id}, {"message", std::move(text)}});
  };
  channel->on_close = [this, id] {
    emit("rtc-close", Json{{"channel", id}});
    // Not here: the hook belongs to the channel being forgotten.
    post_([weak = weak_from_this(), id] {
      // The registry may be gone when the task runs, or close() may have removed the channel
      // already; both cases do nothing.
      if (auto self = weak.lock()) self->forget_channel(id);
    });
  };
  // A channel without a stream id yet is shown to the page with a null id.
  const std::optional<int> stream = channel->id();
  return Json{{"channel", id},
              {"label", channel->label()},
              {"protocol", channel->protocol()},
              {"ordered", channel->ordered()},
              {"id", stream ? Json(*stream) : Json(nullptr)},
              {"readyState", state_text(channel->ready_state())},
              {"maxMessageSize", size_json(channel->max_message_size())}};
}

void RtcRegistry::forget_channel(std::int64_t id) {
  auto found = channels_.find(id);
  if (found == channels_.end()) return;
  // Others may still hold the channel, so the watch is withdrawn here and not left to the
  // channel's end.
  if (found->second.low_watch) found->second.channel->unwatch_buffered_low(found->second.low_watch);
  channels_.erase(found);
}

Status RtcRegistry::close(std::int64_t pc) {
  auto found = connections_.find(pc);
  if (found == connections_.end()) return Ok{};  // closing twice is no fault
  found->second->close();
  connections_.erase(found);
  // Closing the connection fires no channel hooks, so no on_close will tidy these entries up. The
  // ids are gathered first because forget_channel() erases from the map being walked.
  std::vector<std::int64_t> gone;
  for (const auto& [id, entry] : channels_) {
    if (entry.pc == pc) gone.push_back(id);
  }
  for (const std::int64_t id : gone) forget_channel(id);
  return Ok{};
}

Result<std::shared_ptr<PeerConnection>> RtcRegistry::find_connection(std::int64_t pc) const {
  auto found = connections_.find(pc);
  if (found == connections_.end()) return Error{"no peer connection " + std::to_string(pc)};
  return found->second;
}

Result<std::shared_ptr<DataChannel>> RtcRegistry::find_channel(std::int64_t id) const {
  auto found = channels_.find(id);
  if (found == channels_.end()) return Error{"no data channel " + std::to_string(id)};
  return found->second.channel;
}

void RtcRegistry::after_send(std::int64_t id, std::optional<std::uint64_t> up_to) {
  auto found = channels_.find(id);
  if (found == channels_.end()) return;
  // The count never goes back: after 5000, a request carrying 3000 leaves it at 5000. Without a
  // count the queue is still reported.
  if (up_to) found->second.taken = std::max(found->second.taken, *up_to);
  report_buffered(id);
}

Status RtcRegistry::set_low_threshold(std::int64_t id, std::uint64_t bytes) {
  auto found = channels_.find(id);
  if (found == channels_.end()) return Error{"no data channel " + std::to_string(id)};
  found->second.low_threshold = bytes;
  // The level is worked out again from the last reported size. With 200000 reported and no
  // threshold the watch is at 100000; setting 150000 moves it up there.
  watch_queue(id, found->second);
  return Ok{};
}

void RtcRegistry::report_buffered(std::int64_t id) {
  auto found = channels_.find(id);
  if (found == channels_.end()) return;
  ChannelEntry& entry = found->second;
  // Stored before watch_queue() runs, which derives the next level from it.
  entry.reported = entry.channel->buffered_amount();
  emit("rtc-bufferedamount",
       Json{{"channel", id}, {"taken", entry.taken}, {"bufferedAmount", entry.reported}});
  watch_queue(id, entry);
}

// Watches for the next level below what the page was last told; a level the queue has already
// reached is reported at once.
void RtcRegistry::watch_queue(std::int64_t id, ChannelEntry& entry) {
  // A channel has at most one watch, so the old one goes before a new level is chosen.
  if (entry.low_watch) entry.channel->unwatch_buffered_low(entry.low_watch);
  entry.low_watch = 0;
  if (entry.reported == 0) return;
  const std::uint64_t level = next_report_level(entry.reported, entry.low_threshold);
  entry.low_watch = entry.channel->watch_buffered_low(level, [weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    auto found = self->channels_.find(id);
    if (found == self->channels_.end()) return;
    // This watch has fired. Clearing it first keeps watch_queue() from withdrawing a spent one.
    found->second.low_watch = 0;
    self->report_buffered(id);
  });
}

}  // namespace skiffly::rtc
