/*
 * Carries out the page's rtc.* requests on peer connections and data channels kept in two maps,
 * and turns their callbacks into rtc-* events. A request is decoded, its connection or channel is
 * looked up by id, and the reply is given at once or from the callback of the call it started.
 * create() and adopt() install the hooks that emit events. Queued bytes are followed by one timer
 * shared by the channels: a send records the figure and arms it, and a tick rearms it while bytes
 * remain. The maps and the timer id have no lock, so everything must stay on the owner's thread.
 */
#include "rtc/rtc_commands.hpp"

#include <glib.h>

#include <cmath>
#include <vector>

#include "core/log.hpp"
#include "rtc/message_size.hpp"
#include "skiffly/settings.hpp"

namespace skiffly::rtc {
namespace {

constexpr int kStunPort = 19302;

// The first STUN URL the page names, or the build's first STUN host. No TURN.
std::string first_stun_url(const Json& ice_servers) {
  // Entries of the wrong shape are skipped, not refused. For [{urls: "turn:a"}, {urls:
  // ["stun:b"]}] the first entry has no match and the result is "stun:b"; null or an empty list
  // falls through to the default.
  if (ice_servers.is_array()) {
    for (const Json& server : ice_servers) {
      if (!server.is_object() || !server.contains("urls")) continue;
      const Json& urls = server["urls"];
      // `urls` may be one string or a list; a lone value is wrapped so that one loop serves both.
      const Json list = urls.is_array() ? urls : Json::array({urls});
      for (const Json& url : list) {
        if (url.is_string() && url.get_ref<const std::string&>().starts_with("stun:")) {
          return url.get<std::string>();
        }
      }
    }
  }
  return "stun:" + std::string(settings::kStunHosts[0]) + ":" + std::to_string(kStunPort);
}

Json description_json(const Description& description) {
  return Json{{"type", description.type}, {"sdp", description.sdp}};
}

// Both fields must be strings, but their content is not examined here: an unknown type or a
// malformed SDP is left to the peer connection.
Result<Description> decode_description(const Args& args) {
  Result<Json> value = args.value("description");
  if (!value) return std::move(value).error();
  const Json& d = *value;
  if (!d.is_object() || !d.contains("type") || !d["type"].is_string() || !d.contains("sdp") ||
      !d["sdp"].is_string()) {
    return args.invalid("description", "expected {type, sdp}");
  }
  return Description{d["type"].get<std::string>(), d["sdp"].get<std::string>()};
}

Result<IceCandidate> decode_candidate(const Args& args) {
  Result<Json> value = args.value("candidate");
  if (!value) return std::move(value).error();
  const Json& c = *value;
  if (!c.is_object() || !c.contains("candidate") || !c["candidate"].is_string()) {
    return args.invalid("candidate", "expected {candidate, sdpMid, sdpMLineIndex}");
  }
  // Only the candidate text is required. A missing or null sdpMid stays empty, and a missing
  // sdpMLineIndex stays -1, the mark for unknown, not the struct's default of 0, which would name
  // the first media section.
  IceCandidate candidate{c["candidate"].get<std::string>(), "", -1};
  if (c.contains("sdpMid") && c["sdpMid"].is_string()) candidate.sdp_mid = c["sdpMid"];
  if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number_integer()) {
    candidate.sdp_mline_index = c["sdpMLineIndex"].get<int>();
  }
  return candidate;
}

// The lengths of the messages packed into `total` bytes: non-negative integers adding up to it.
Result<std::vector<std::size_t>> message_sizes(const Args& args, std::size_t total) {
  Result<Json> value = args.value("sizes");
  if (!value) return std::move(value).error();
  if (!value->is_array()) return args.invalid("sizes", "expected an array of message lengths");
  std::vector<std::size_t> sizes;
  std::size_t sum = 0;
  for (const Json& size : *value) {
    // From the page, whole numbers may come as integers or as doubles.
    const double length = size.is_number() ? size.get<double>() : -1;
    // NaN is refused here as well, since it never equals its own floor. Zero passes and stands for
    // an empty message.
    if (length < 0 || length != std::floor(length)) {
      return args.invalid("sizes", "expected non-negative integers");
    }
    // Must come before the cast: converting a double that does not fit the integer type is
    // undefined. It also catches infinity, which equals its own floor.
    if (length > static_cast<double>(total)) {
      return args.invalid("sizes", "a length exceeds `data`");
    }
    sizes.push_back(static_cast<std::size_t>(length));
    sum += sizes.back();
    // Stopping here keeps the sum from wrapping round to a false match: it is at most `total`
    // before an addition, and each length is at most `total`. With 10 bytes, [4, 6] gives 10 and
    // passes, while [4, 5] gives 9 and is refused.
    if (sum > total) break;
  }
  if (sum != total) {
    return args.invalid("sizes", "the lengths add up to " + std::to_string(sum) + ", not to the " +
                                     std::to_string(total) + " bytes of `data`");
  }
  return sizes;
}

// Options that are absent or of another type keep the defaults of DataChannelInit, so null options
// give an ordered channel with no retransmit or lifetime limit set.
DataChannelInit decode_init(const Json& options) {
  DataChannelInit init;
  if (!options.is_object()) return init;
  if (options.contains("ordered") && options["ordered"].is_boolean())
    init.ordered = options["ordered"];
  if (options.contains("maxRetransmits") && options["maxRetransmits"].is_number_integer()) {
    init.max_retransmits = options["maxRetransmits"].get<int>();
  }
  if (options.contains("maxPacketLifeTime") && options["maxPacketLifeTime"].is_number_integer()) {
    init.max_packet_life_time = options["maxPacketLifeTime"].get<int>();
  }
  if (options.contains("protocol") && options["protocol"].is_string()) {
    init.protocol = options["protocol"];
  }
  if (options.contains("negotiated") && options["negotiated"].is_boolean()) {
    init.negotiated = options["negotiated"];
  }
  if (options.contains("id") && options["id"].is_number_integer())
    init.id = options["id"].get<int>();
  return init;
}

// A message size as the page's API gives it: a number, or null for no limit (the page's
// numbers are exact only up to 2^53).
Json size_json(std::uint64_t size) {
  if (size == kNoMessageSizeLimit) return nullptr;
  return size;
}

// A missing argument reads as null, which first_stun_url() and decode_init() both take as "use the
// defaults".
Json optional_arg(const Args& args, const char* name) {
  const Json& object = args.object();
  if (!object.is_object() || !object.contains(name)) return nullptr;
  return object[name];
}

}  // namespace

RtcRegistry::RtcRegistry(Events& events, Post post) : events_(events), post_(std::move(post)) {}

RtcRegistry::~RtcRegistry() {
  // The timer holds a raw pointer to this registry, so it must not fire after destruction. 0 means
  // that none is pending.
  if (buffered_timer_) g_source_remove(buffered_timer_);
  for (auto& [id, connection] : connections_) connection->close();
}

// The hooks have no caller to hand an error to, so an event that cannot be sent is logged and
// dropped.
void RtcRegistry::emit(const char* name, Json payload) {
  if (Status sent = events_.emit(name, payload); !sent) log::warn("[rtc] " + sent.error().text);
}

Result<std::int64_t> RtcRegistry::create(const Json& ice_servers) {
  Configuration configuration;
  configuration.stun_url = first_stun_url(ice_servers);
  auto created = PeerConnection::create(configuration, post_);
  if (!created) return std::move(created).error();
  // Taken only once creation has succeeded, so a failure uses up no id. Connections and channels
  // draw on the same counter: the first connection may be 1 and its first channel 2, and no number
  // names both.
  const std::int64_t pc = next_id_++;
  std::shared_ptr<PeerConnection> connection = *created;
  // Hooks hold the registry by pointer: they die with the connection, which dies before it.
  connection->on_ice_candidate = [this, pc](std::optional<IceCandidate> candidate) {
    // An empty optional goes out as a null candidate, which in the browser's API marks the end of
    // gathering.
    Json c = nullptr;
    if (candidate) {
      c = Json{{"candidate", candidate->candidate},
               {"sdpMid", candidate->sdp_mid},
               {"sdpMLineIndex", candidate->sdp_mline_index}};
    }
    emit("rtc-icecandidate", Json{{"pc", pc}, {"candidate", c}});
  };
  connection->on_ice_connection_state_change = [this, pc](const std::string& state) {
    emit("rtc-iceconnectionstatechange", Json{{"pc", pc}, {"state", state}});
  };
  connection->on_connection_state_change = [this, pc](const std::string& state) {
    emit("rtc-connectionstatechange", Json{{"pc", pc}, {"state", state}});
  };
  connection->on_signaling_state_change = [this, pc](const std::string& state) {
    emit("rtc-signalingstatechange", Json{{"pc", pc}, {"state", state}});
  };
  connection->on_data_channel = [this, pc](std::shared_ptr<DataChannel> channel) {
    // The channel is registered before the event goes out, so the page can use the id as soon as
    // it hears of it.
    Json payload = adopt(pc, channel);
    payload["pc"] = pc;
    emit("rtc-datachannel", payload);
  };
  connections_.emplace(pc, std::move(connection));
  return pc;
}

// Serves both channels the page creates and channels the peer opens. The entry starts with 0
// reported bytes, so the timer ignores it until a send records a queue.
Json RtcRegistry::adopt(std::int64_t pc, const std::shared_ptr<DataChannel>& channel) {
  const std::int64_t id = next_id_++;
  channels_.emplace(id, ChannelEntry{pc, channel});
  // The size the peer agreed to is known by the time the channel opens.
  channel->on_open = [this, id, weak = std::weak_ptr<DataChannel>(channel)] {
    Json payload{{"channel", id}};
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
      if (auto self = weak.lock()) self->forget_channel(id);
    });
  };
  // Two different numbers go to the page: "channel" is the registry's id, used in later commands,
  // while "id" is the channel's own and null while it has none.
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
  channels_.erase(id);
}

Status RtcRegistry::close(std::int64_t pc) {
  auto found = connections_.find(pc);
  if (found == connections_.end()) return Ok{};  // closing twice is no fault
  found->second->close();
  connections_.erase(found);
  // The connection's channels leave with it, so later commands that name them get "no data
  // channel". A shared pointer held elsewhere still keeps its channel object alive.
  std::erase_if(channels_, [pc](const auto& entry) { return entry.second.pc == pc; });
  return Ok{};
}

Result<std::shared_ptr<PeerConnection>> RtcRegistry::connection(std::int64_t pc) const {
  auto found = connections_.find(pc);
  if (found == connections_.end()) return Error{"no peer connection " + std::to_string(pc)};
  return found->second;
}

Result<std::shared_ptr<DataChannel>> RtcRegistry::channel(std::int64_t id) const {
  auto found = channels_.find(id);
  if (found == channels_.end()) return Error{"no data channel " + std::to_string(id)};
  return found->second.channel;
}

// An event goes out only on a change, but the timer is rearmed whenever bytes remain. If 5000 was
// last reported and 2000 are queued, 2000 is sent and the timer armed; a next tick at 2000 sends
// nothing and rearms; one at 0 sends 0 and arms nothing for this channel.
void RtcRegistry::report_buffered(std::int64_t id) {
  auto found = channels_.find(id);
  if (found == channels_.end()) return;
  const std::uint64_t now = found->second.channel->buffered_amount();
  if (now != found->second.reported_buffered) {
    found->second.reported_buffered = now;
    emit("rtc-bufferedamount", Json{{"channel", id}, {"bufferedAmount", now}});
  }
  if (now > 0) watch_buffered();
}

void RtcRegistry::watch_buffered() {
  // A nonzero id means that a tick is already pending, and that tick covers the other channels
  // too, so there is at most one timer.
  if (!buffered_timer_) buffered_timer_ = g_timeout_add(kBufferedReportMs, &on_buffered_tick, this);
}

int RtcRegistry::on_buffered_tick(void* data) {
  auto* self = static_cast<RtcRegistry*>(data);
  // Cleared before reporting, because this source ends with the return below. With the old id
  // still set, watch_buffered() would arm no successor and the reports would stop.
  self->buffered_timer_ = 0;
  // The ids are gathered first so that no map iterator is held while events go out;
  // report_buffered() looks each one up again and skips any that has vanished.
  std::vector<std::int64_t> ids;
  for (const auto& [id, entry] : self->channels_) {
    if (entry.reported_buffered > 0) ids.push_back(id);
  }
  for (std::int64_t id : ids) self->report_buffered(id);
  return G_SOURCE_REMOVE;
}

void RtcRegistry::register_commands(const std::shared_ptr<RtcRegistry>& registry,
                                    Commands& commands) {
  // Each runner holds its own copy of the shared pointer and of the body, so neither depends on
  // this function's locals once it has returned.
  auto add = [&](const char* name, std::function<void(RtcRegistry&, const Args&, Reply)> body) {
    commands.add_runner(name, [registry, body](Args args, Reply reply) {
      body(*registry, args, std::move(reply));
    });
  };
  // A null result means that the error reply has already been given: the caller must return
  // without replying again. with_channel keeps the same rule.
  auto with_pc = [](RtcRegistry& self, const Args& args,
                    Reply& reply) -> std::shared_ptr<PeerConnection> {
    Result<std::int64_t> pc = args.integer("pc");
    if (!pc) {
      reply(std::move(pc).error());
      return nullptr;
    }
    auto connection = self.connection(*pc);
    if (!connection) {
      reply(std::move(connection).error());
      return nullptr;
    }
    return *connection;
  };
  auto with_channel = [](RtcRegistry& self, const Args& args,
                         Reply& reply) -> std::shared_ptr<DataChannel> {
    Result<std::int64_t> id = args.integer("channel");
    if (!id) {
      reply(std::move(id).error());
      return nullptr;
    }
    auto channel = self.channel(*id);
    if (!channel) {
      reply(std::move(channel).error());
      return nullptr;
    }
    return *channel;
  };
  // After a send: the channel's queued bytes, as the reply and as the last figure reported.
  auto buffered_reply = [](RtcRegistry& self, const Args& args, DataChannel& channel,
                           Reply& reply) {
    const std::uint64_t buffered = channel.buffered_amount();
    // Relies on with_channel having succeeded in the same request: the argument is read again
    // unchecked, and at() throws for an unknown id. Recording the figure spares the page an event
    // repeating the reply, and a nonzero one makes the next tick look at this channel.
    self.channels_.at(*args.integer("channel")).reported_buffered = buffered;
    if (buffered > 0) self.watch_buffered();
    reply(Json(buffered));
  };
  // The reply is copied into the returned callback, so it can still be answered after the
  // command's handler has returned. status_reply does the same for calls that yield no value.
  auto description_reply = [](Reply reply) {
    return [reply](Result<Description> description) {
      if (!description) return reply(std::move(description).error());
      reply(description_json(*description));
    };
  };
  auto status_reply = [](Reply reply) {
    return [reply](Status status) {
      if (!status) return reply(std::move(status).error());
      reply(Json(nullptr));
    };
  };

  add("rtc.create", [](RtcRegistry& self, const Args& args, Reply reply) {
    Result<std::int64_t> pc = self.create(optional_arg(args, "iceServers"));
    if (!pc) return reply(std::move(pc).error());
    reply(Json(*pc));
  });
  add("rtc.close", [](RtcRegistry& self, const Args& args, Reply reply) {
    Result<std::int64_t> pc = args.integer("pc");
    if (!pc) return reply(std::move(pc).error());
    Status closed = self.close(*pc);
    reply(closed ? Json(nullptr) : Result<Json>(std::move(closed).error()));
  });
  add("rtc.create_offer", [=](RtcRegistry& self, const Args& args, Reply reply) {
    if (auto pc = with_pc(self, args, reply)) pc->create_offer(description_reply(reply));
  });
  add("rtc.create_answer", [=](RtcRegistry& self, const Args& args, Reply reply) {
    if (auto pc = with_pc(self, args, reply)) pc->create_answer(description_reply(reply));
  });
  add("rtc.set_local_description", [=](RtcRegistry& self, const Args& args, Reply reply) {
    // Decoded before the connection is looked up, so when both are wrong the page hears about the
    // description.
    Result<Description> description = decode_description(args);
    if (!description) return reply(std::move(description).error());
    if (auto pc = with_pc(self, args, reply)) {
      pc->set_local_description(*description, status_reply(reply));
    }
  });
  add("rtc.set_remote_description", [=](RtcRegistry& self, const Args& args, Reply reply) {
    Result<Description> description = decode_description(args);
    if (!description) return reply(std::move(description).error());
    if (auto pc = with_pc(self, args, reply)) {
      pc->set_remote_description(*description, status_reply(reply));
    }
  });
  add("rtc.add_ice_candidate", [=](RtcRegistry& self, const Args& args, Reply reply) {
    Result<IceCandidate> candidate = decode_candidate(args);
    if (!candidate) return reply(std::move(candidate).error());
    if (auto pc = with_pc(self, args, reply))
      pc->add_ice_candidate(*candidate, status_reply(reply));
  });
  add("rtc.create_data_channel", [=](RtcRegistry& self, const Args& args, Reply reply) {
    Result<std::string> label = args.text("label");
    if (!label) return reply(std::move(label).error());
    auto pc = with_pc(self, args, reply);
    if (!pc) return;
    // Dereferenced unchecked because with_pc has already read the same argument successfully.
    const std::int64_t pc_id = *args.integer("pc");
    auto channel = pc->create_data_channel(*label, decode_init(optional_arg(args, "options")));
    if (!channel) return reply(std::move(channel).error());
    reply(self.adopt(pc_id, *channel));
  });
  add("rtc.send", [=](RtcRegistry& self, const Args& args, Reply reply) {
    Result<Bytes> data = args.bytes("data");
    if (!data) return reply(std::move(data).error());
    auto channel = with_channel(self, args, reply);
    if (!channel) return;
    if (Status sent = channel->send(std::move(*data)); !sent) return reply(std::move(sent).error());
    buffered_reply(self, args, *channel, reply);
  });
  // Several binary messages in one request: `data` holds them back to back, `sizes` their
  // lengths. Sent in order; the first refused message fails the request and stops the rest.
  add("rtc.send_many", [=](RtcRegistry& self, const Args& args, Reply reply) {
    Result<Bytes> data = args.bytes("data");
    if (!data) return reply(std::move(data).error());
    // Checked in full before anything is sent, so bad sizes never leave a batch half sent.
    Result<std::vector<std::size_t>> sizes = message_sizes(args, data->size());
    if (!sizes) return reply(std::move(sizes).error());
    auto channel = with_channel(self, args, reply);
    if (!channel) return;
    std::size_t at = 0;
    for (const std::size_t size : *sizes) {
      // The slice stays within `data` because message_sizes() made the lengths add up to its size.
      // For 10 bytes and sizes [4, 6] the slices are [0, 4) and [4, 10).
      Bytes message(data->begin() + static_cast<std::ptrdiff_t>(at),
                    data->begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
      if (Status sent = channel->send(std::move(message)); !sent) {
        // Messages before the refused one have already been handed to the channel and are not
        // taken back.
        return reply(std::move(sent).error());
      }
    }
    buffered_reply(self, args, *channel, reply);
  });
  add("rtc.send_text", [=](RtcRegistry& self, const Args& args, Reply reply) {
    Result<std::string> text = args.text("text");
    if (!text) return reply(std::move(text).error());
    auto channel = with_channel(self, args, reply);
    if (!channel) return;
    if (Status sent = channel->send(*text); !sent) return reply(std::move(sent).error());
    buffered_reply(self, args, *channel, reply);
  });
  add("rtc.close_channel", [=](RtcRegistry& self, const Args& args, Reply reply) {
    if (auto channel = with_channel(self, args, reply)) {
      // The entry is not erased here: the on_close hook set in adopt() does that through a posted
      // task, after rtc-close has gone out.
      channel->close();
      reply(Json(nullptr));
    }
  });
}

std::shared_ptr<RtcRegistry> register_rtc_commands(Commands& commands, Events& events, Post post) {
  // The registry must be owned by a shared pointer, since adopt() uses weak_from_this(). It keeps
  // `events` by reference, so that object must outlive it.
  auto registry = std::make_shared<RtcRegistry>(events, std::move(post));
  RtcRegistry::register_commands(registry, commands);
  return registry;
}

}  // namespace skiffly::rtc
