/*
 * Exposes peer connections and data channels to the page as named commands. A runner typically
 * decodes its arguments, finds the connection or channel by id in the shared RtcRegistry, makes
 * the call and replies with a value, null or an error. Calls that finish later are given a
 * callback that carries the Reply along. The lookup helpers answer the page themselves when they
 * fail, so a runner that gets null back from one must return without replying again.
 */
#include "rtc/page/rtc_commands.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace skiffly::rtc {
namespace {

Json description_json(const Description& description) {
  return Json{{"type", description.type}, {"sdp", description.sdp}};
}

// Checks the shape only: any two strings pass, and what they say is left to the connection.
Result<Description> decode_description(const Args& args) {
  Result<Json> value = args.value("description");
  if (!value) return std::move(value).error();
  const Json& d = *value;
  // contains() has to come first for each key, because operator[] on a const Json may not be used
  // with a key that is absent.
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
  // "" and -1 stand for a mid and an index that weren't given; a null or a value of another type
  // leaves them so.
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
    // The -1 given to anything that isn't a number fails here too. 3.0 passes, 2.5 does not.
    if (length < 0 || length != std::floor(length)) {
      return args.invalid("sizes", "expected non-negative integers");
    }
    // Compared as doubles before the cast below, since converting a double too large for size_t is
    // undefined.
    if (length > static_cast<double>(total)) {
      return args.invalid("sizes", "a length exceeds `data`");
    }
    sizes.push_back(static_cast<std::size_t>(length));
    sum += sizes.back();
    // No length exceeds `total`, so stopping at the first overshoot keeps the sum within twice
    // that and away from overflow. For 10 bytes and lengths 6, 7 and 2 it stops at 13, the figure
    // the error then names.
    if (sum > total) break;
  }
  if (sum != total) {
    return args.invalid("sizes", "the lengths add up to " + std::to_string(sum) + ", not to the " +
                                     std::to_string(total) + " bytes of `data`");
  }
  return sizes;
}

// Never fails: an option that is absent or of the wrong type keeps the default of DataChannelInit,
// and so do all of them when `options` isn't an object. Ranges and combinations aren't checked
// here.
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

// A missing argument and an explicit null look the same to the caller: both come back as null.
Json optional_arg(const Args& args, const char* name) {
  const Json& object = args.object();
  if (!object.is_object() || !object.contains(name)) return nullptr;
  return object[name];
}

}  // namespace

std::shared_ptr<RtcRegistry> register_rtc_commands(Commands& commands, Events& events, Post post) {
  auto registry = std::make_shared<RtcRegistry>(events, std::move(post));
  auto add = [&](const char* name,
                 const std::function<void(RtcRegistry&, const Args&, Reply)>& body) {
    // The runner is kept after this function returns, so it holds copies of the registry pointer
    // and the body.
    commands.add_runner(name, [registry, body](const Args& args, Reply reply) {
      body(*registry, args, std::move(reply));
    });
  };
  // Borrows `reply` instead of taking it, so that a caller who does get a connection can still
  // answer with it.
  auto with_pc = [](RtcRegistry& self, const Args& args,
                    Reply& reply) -> std::shared_ptr<PeerConnection> {
    Result<std::int64_t> pc = args.integer("pc");
    if (!pc) {
      reply(std::move(pc).error());
      return nullptr;
    }
    auto connection = self.find_connection(*pc);
    if (!connection) {
      reply(std::move(connection).error());
      return nullptr;
    }
    return *connection;
  };
  // The same contract as with_pc, for the id in `channel`.
  auto with_channel = [](RtcRegistry& self, const Args& args,
                         Reply& reply) -> std::shared_ptr<DataChannel> {
    Result<std::int64_t> id = args.integer("channel");
    if (!id) {
      reply(std::move(id).error());
      return nullptr;
    }
    auto channel = self.find_channel(*id);
    if (!channel) {
      reply(std::move(channel).error());
      return nullptr;
    }
    return *channel;
  };
  // After a send request: the page hears of the channel's queue by event, with the request's
  // `upTo` (the page's running count of bytes sent) as taken, then the reply says whether every
  // message went.
  auto send_reply = [](RtcRegistry& self, const Args& args, Status sent, const Reply& reply) {
    // Anything but an unsigned integer counts as no `upTo` at all.
    const Json up_to = optional_arg(args, "upTo");
    // The id can be read unchecked, because callers come here only after with_channel accepted the
    // same argument. This runs for a failed send as well: part of an rtc.send_many may have gone
    // out before the refusal.
    self.after_send(*args.integer("channel"), up_to.is_number_unsigned()
                                                  ? std::optional(up_to.get<std::uint64_t>())
                                                  : std::nullopt);
    if (!sent) return reply(std::move(sent).error());
    reply(Json(nullptr));
  };
  // Makes the callback for a call that yields a description. It keeps its own copy of `reply`,
  // since it may run after the runner has returned.
  auto description_reply = [](const Reply& reply) {
    return [reply](Result<Description> description) {
      if (!description) return reply(std::move(description).error());
      reply(description_json(*description));
    };
  };
  // The counterpart for calls that only succeed or fail; success reaches the page as null.
  auto status_reply = [](const Reply& reply) {
    return [reply](Status status) {
      if (!status) return reply(std::move(status).error());
      reply(Json(nullptr));
    };
  };

  // `iceServers` may be left out and is then passed on as null. The id in the reply is what later
  // commands send as `pc`.
  add("rtc.create", [](RtcRegistry& self, const Args& args, const Reply& reply) {
    Result<std::int64_t> pc = self.create(optional_arg(args, "iceServers"));
    if (!pc) return reply(std::move(pc).error());
    reply(Json(*pc));
  });
  add("rtc.close", [](RtcRegistry& self, const Args& args, const Reply& reply) {
    Result<std::int64_t> pc = args.integer("pc");
    if (!pc) return reply(std::move(pc).error());
    Status closed = self.close(*pc);
    // The error is wrapped in a Result<Json> by hand because both arms of the conditional need a
    // common type.
    reply(closed ? Json(nullptr) : Result<Json>(std::move(closed).error()));
  });
  // The capture copies with_pc and description_reply into the runner, as these locals are gone by
  // the time a command arrives.
  add("rtc.create_offer", [=](RtcRegistry& self, const Args& args, Reply reply) {
    if (auto pc = with_pc(self, args, reply)) pc->create_offer(description_reply(reply));
  });
  add("rtc.create_answer", [=](RtcRegistry& self, const Args& args, Reply reply) {
    if (auto pc = with_pc(self, args, reply)) pc->create_answer(description_reply(reply));
  });
  add("rtc.set_local_description", [=](RtcRegistry& self, const Args& args, Reply reply) {
    Result<Description> description = decode_description(args);
    // Decoded before the lookup, so a malformed description is the error reported even when `pc`
    // is wrong too.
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
    // with_pc has already accepted this argument, so it can be read without a check.
    const std::int64_t pc_id = *args.integer("pc");
    auto channel = pc->create_data_channel(*label, decode_init(optional_arg(args, "options")));
    if (!channel) return reply(std::move(channel).error());
    // The channel is entered under its connection's id, and the page is sent whatever adopt()
    // returns.
    reply(self.adopt(pc_id, *channel));
  });
  add("rtc.send", [=](RtcRegistry& self, const Args& args, Reply reply) {
    Result<Bytes> data = args.bytes("data");
    if (!data) return reply(std::move(data).error());
    auto channel = with_channel(self, args, reply);
    if (!channel) return;
    // The send is an argument here, so it has happened before send_reply's body reports the queue.
    send_reply(self, args, channel->send(std::move(*data)), reply);
  });
  // Several binary messages in one request: `data` holds them back to back, `sizes` their
  // lengths. Sent in order; the first refused message fails the request and stops the rest.
  add("rtc.send_many", [=](RtcRegistry& self, const Args& args, Reply reply) {
    Result<Bytes> data = args.bytes("data");
    if (!data) return reply(std::move(data).error());
    // All lengths are checked before the first send, so a malformed request sends nothing and the
    // slices below stay inside `data`.
    Result<std::vector<std::size_t>> sizes = message_sizes(args, data->size());
    if (!sizes) return reply(std::move(sizes).error());
    auto channel = with_channel(self, args, reply);
    if (!channel) return;
    std::size_t at = 0;
    // Stays Ok when there are no messages, which is valid for empty `data`.
    Status sent = Ok{};
    // Ten bytes with sizes 4, 0 and 6 go out as bytes 0 to 3, an empty message, and bytes 4 to 9.
    for (const std::size_t size : *sizes) {
      Bytes message(data->begin() + static_cast<std::ptrdiff_t>(at),
                    data->begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
      sent = channel->send(std::move(message));
      // Messages sent before the refused one are not taken back.
      if (!sent) break;
    }
    send_reply(self, args, std::move(sent), reply);
  });
  add("rtc.send_text", [=](RtcRegistry& self, const Args& args, Reply reply) {
    Result<std::string> text = args.text("text");
    if (!text) return reply(std::move(text).error());
    auto channel = with_channel(self, args, reply);
    if (!channel) return;
    send_reply(self, args, channel->send(*text), reply);
  });
  // The page's bufferedAmountLowThreshold: the channel's queue is reported when it falls there.
  add("rtc.set_buffered_amount_low_threshold",
      [](RtcRegistry& self, const Args& args, const Reply& reply) {
        Result<std::int64_t> id = args.integer("channel");
        if (!id) return reply(std::move(id).error());
        Result<std::int64_t> threshold = args.integer("threshold");
        if (!threshold) return reply(std::move(threshold).error());
        // Refused before the cast to unsigned, which would turn -1 into 18446744073709551615.
        if (*threshold < 0) return reply(args.invalid("threshold", "expected a byte count"));
        Status set = self.set_low_threshold(*id, static_cast<std::uint64_t>(*threshold));
        reply(set ? Json(nullptr) : Result<Json>(std::move(set).error()));
      });
  add("rtc.close_channel", [=](RtcRegistry& self, const Args& args, Reply reply) {
    if (auto channel = with_channel(self, args, reply)) {
      channel->close();
      // Sent as soon as close() returns, without waiting for the channel to report itself closed.
      reply(Json(nullptr));
    }
  });
  // The runners hold references of their own, so the registry lives as long as they do even if the
  // caller drops this one.
  return registry;
}

}  // namespace skiffly::rtc
