/*
 * Plays a web page against the rtc command handlers: JSON requests go in through a dispatcher, and
 * replies and events are collected as they come out. The fixture joins the connection made by
 * those commands to a native PeerConnection in the same process, carrying the offer, answer and
 * candidates between them by hand. Both sides post their work to one TestLoop, which runs tasks
 * while a test waits in run_until, so waiting is what moves the connection forward. Tests then
 * send bytes both ways and compare replies, recorded events and error texts with what the page
 * should see.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "rtc/page/rtc_commands.hpp"
#include "test_loop.hpp"

namespace skiffly::rtc {
namespace {

// The page's side of the contract, played by the test: commands in, events out.
class PageCommands : public ::testing::Test {
 protected:
  // The listener is in place before the commands are registered, so no event they raise can be
  // missed. It appends under the mutex, which lets events arrive on a different thread from the
  // one reading them.
  void SetUp() override {
    events.listen([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mutex);
      seen.emplace_back(name, payload);
    });
    register_rtc_commands(commands, events, loop.post());
  }

  // Turns the callback reply into a plain return value by running the loop until the callback has
  // fired. run_until tests its condition before running anything, so a reply given inside dispatch
  // itself returns without a turn of the loop.
  Result<Json> call(const std::string& name, Json args) {
    std::optional<Result<Json>> reply;
    commands.dispatch(name, std::move(args), [&](Result<Json> r) { reply = std::move(r); });
    EXPECT_TRUE(loop.run_until([&] { return reply.has_value(); })) << name << " never replied";
    // The timeout has already been recorded as a failure; an Error lets the caller carry on to its
    // own ok() check instead of dereferencing an empty optional.
    if (!reply) return Error{"no reply"};
    return std::move(*reply);
  }

  // Returns copies in order of arrival, so front() is the first such event and back() the latest,
  // and callers can walk the list while new events are being recorded.
  std::vector<Json> events_named(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& [n, payload] : seen) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }

  bool has_event(const std::string& name) { return !events_named(name).empty(); }

  // A native peer (the browser's stand-in) offers a channel; the page's connection answers.
  // Returns the page's id for the channel once both ends are open.
  Json connect_remote() {
    // Kept in the member, not a local, so that TearDown closes the connection even when a later
    // step here returns early.
    pc = call("rtc.create", Json{{"iceServers", Json::array()}});
    EXPECT_TRUE(pc.ok()) << pc.error().text;
    // gtest's ASSERT macros need a void function, so this helper pairs EXPECT with an early
    // return. The null JSON it returns is what the tests check for before going on.
    if (!pc.ok()) return nullptr;

    Configuration config;
    config.local_addresses = {"127.0.0.1"};
    auto remote_made = PeerConnection::create(config, loop.post());
    EXPECT_TRUE(remote_made.ok());
    if (!remote_made.ok()) return nullptr;
    remote = *remote_made;
    remote_channel = *remote->create_data_channel("sendDataChannel", {});
    // The hooks are set before the offer is made, so neither the opening nor an early candidate
    // can slip by.
    remote_channel->on_open = [this] { remote_open = true; };
    remote_channel->on_binary = [this](Bytes b) {
      remote_bytes += b.size();
      remote_messages.push_back(std::move(b));
    };
    remote->on_ice_candidate = [this](std::optional<IceCandidate> c) {
      if (!c) return;
      Json candidate{
          {"candidate", c->candidate}, {"sdpMid", c->sdp_mid}, {"sdpMLineIndex", nullptr}};
      // This waits on the loop from inside a hook. When the hook is itself a loop task, the nested
      // run still works, because TestLoop moves its queue into a local batch and releases its lock
      // before running tasks. The rest of the outer batch waits until this call returns.
      EXPECT_TRUE(call("rtc.add_ice_candidate", Json{{"pc", *pc}, {"candidate", candidate}}).ok());
    };

    std::optional<Description> offer;
    remote->create_offer([&](Result<Description> d) { offer = *d; });
    EXPECT_TRUE(loop.run_until([&] { return offer.has_value(); }));
    if (!offer) return nullptr;
    // A candidate hook posted to the loop from here on runs during the next call() at the
    // earliest, by which time rtc.set_remote_description has been dispatched ahead of it.
    remote->set_local_description(*offer, [](Status) {});
    EXPECT_TRUE(call("rtc.set_remote_description",
                     Json{{"pc", *pc}, {"description", {{"type", "offer"}, {"sdp", offer->sdp}}}})
                    .ok());
    Result<Json> answer = call("rtc.create_answer", Json{{"pc", *pc}});
    EXPECT_TRUE(answer.ok()) << answer.error().text;
    if (!answer.ok()) return nullptr;
    EXPECT_EQ((*answer)["type"], "answer");
    EXPECT_TRUE(
        call("rtc.set_local_description", Json{{"pc", *pc}, {"description", *answer}}).ok());
    bool answered = false;
    // A refused answer leaves the flag false, so it shows up as a timeout of the wait below.
    remote->set_remote_description({"answer", (*answer)["sdp"]},
                                   [&](Status s) { answered = s.ok(); });
    EXPECT_TRUE(loop.run_until([&] { return answered; }));
    // The host's candidates go to the remote as the page would send them on.
    EXPECT_TRUE(loop.run_until([&] {
      // A null candidate marks the end of gathering. Waiting for it means the loop below sees the
      // whole list in one pass.
      for (const Json& e : events_named("rtc-icecandidate")) {
        if (e["candidate"].is_null()) return true;
      }
      return false;
    }));
    for (const Json& e : events_named("rtc-icecandidate")) {
      if (e["candidate"].is_null()) continue;
      remote->add_ice_candidate(
          {e["candidate"]["candidate"], e["candidate"]["sdpMid"], e["candidate"]["sdpMLineIndex"]},
          [](Status s) { EXPECT_TRUE(s.ok()); });
    }
    EXPECT_TRUE(loop.run_until([&] { return has_event("rtc-datachannel") && remote_open; }));
    if (!has_event("rtc-datachannel")) return nullptr;
    const Json arrival = events_named("rtc-datachannel").front();
    // A channel may arrive already open, or arrive earlier and open later with its own event.
    // Either one counts, since waiting for rtc-open alone could time out.
    EXPECT_TRUE(
        loop.run_until([&] { return arrival["readyState"] == "open" || has_event("rtc-open"); }));
    return arrival["channel"];
  }

  void TearDown() override {
    if (pc.ok()) {
      EXPECT_TRUE(call("rtc.close", Json{{"pc", *pc}}).ok());
    }
    if (remote) remote->close();
  }

  // Declared first so that it is destroyed last: the closures from post() point back at this loop,
  // and the commands and the remote peer declared below were given them.
  TestLoop loop;
  Commands commands;
  Events events;
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> seen;
  // Holds an Error until rtc.create replies, and TearDown reads that as having no connection to
  // close.
  Result<Json> pc = Error{"no connection yet"};
  std::shared_ptr<PeerConnection> remote;
  std::shared_ptr<DataChannel> remote_channel;
  bool remote_open = false;
  std::vector<Bytes> remote_messages;
  std::size_t remote_bytes = 0;
};

TEST_F(PageCommands, AnswersANativeOfferAndCarriesBytesBothWaysAsEvents) {
  const Json channel = connect_remote();
  ASSERT_FALSE(channel.is_null());
  const Json arrival = events_named("rtc-datachannel").front();
  EXPECT_EQ(arrival["label"], "sendDataChannel");
  EXPECT_EQ(arrival["pc"], *pc);
  // Open is reported once, whether or not it came before the channel's hooks.
  EXPECT_LE(events_named("rtc-open").size(), 1u);
  EXPECT_TRUE(has_event("rtc-connectionstatechange"));
  EXPECT_TRUE(has_event("rtc-signalingstatechange"));
  // The states reach the page in the browser's words.
  std::vector<Json> signaling;
  for (const Json& e : events_named("rtc-signalingstatechange")) signaling.push_back(e["state"]);
  // Applying the remote offer gives the first state and applying the local answer the second;
  // creating the answer adds none.
  EXPECT_EQ(signaling, (std::vector<Json>{"have-remote-offer", "stable"}));
  // The connected state may be delivered after the channel has opened, so it is waited for.
  EXPECT_TRUE(loop.run_until([&] {
    for (const Json& e : events_named("rtc-connectionstatechange")) {
      if (e["state"] == "connected") return true;
    }
    return false;
  }));

  Bytes to_host(16384);
  // The pattern steps by 7 and wraps at 256 (index 36 gives 252, index 37 gives 3), so
  // neighbouring bytes differ and a shifted or dropped byte breaks the comparison.
  for (std::size_t i = 0; i < to_host.size(); ++i) to_host[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(remote_channel->send(to_host).ok());
  ASSERT_TRUE(loop.run_until([&] { return has_event("rtc-message"); }));
  const Json message = events_named("rtc-message").front();
  EXPECT_EQ(message["channel"], channel);
  ASSERT_TRUE(message["data"].is_binary()) << "bytes must not turn into a number array";
  EXPECT_EQ(Bytes(message["data"].get_binary()), to_host);

  // The size both ends advertised, reported to the page with the channel.
  const Json opened = has_event("rtc-open") ? events_named("rtc-open").front() : arrival;
  // A channel that arrived open carries the size in rtc-datachannel; one that opened later carries
  // it in rtc-open.
  EXPECT_EQ(opened["maxMessageSize"], 262144);
  // Exactly the limit, which must still pass; 262145 bytes, used further down, is the smallest
  // size refused.
  Bytes to_remote(262144, 0x5a);
  Result<Json> sent =
      call("rtc.send", Json{{"channel", channel}, {"data", binary_json(to_remote)}});
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  EXPECT_TRUE(sent->is_null());
  ASSERT_TRUE(loop.run_until(
      [&] { return !remote_messages.empty() && remote_messages.back() == to_remote; }));
  // Several messages in one request arrive as separate messages, in order.
  const std::vector<Bytes> batch = {Bytes(3, 0x01), Bytes(16384, 0x02), Bytes(1, 0x03)};
  // The three messages lie end to end in one buffer of 3 + 16384 + 1 = 16388 bytes, and `sizes`
  // alone says where to cut. Their different fill bytes would expose a wrong cut.
  Bytes packed;
  for (const Bytes& m : batch) packed.insert(packed.end(), m.begin(), m.end());
  const std::size_t before = remote_messages.size();
  Result<Json> sent_many = call("rtc.send_many", Json{{"channel", channel},
                                                      {"data", binary_json(packed)},
                                                      {"sizes", Json::array({3, 16384, 1})}});
  ASSERT_TRUE(sent_many.ok()) << sent_many.error().text;
  EXPECT_TRUE(sent_many->is_null());
  ASSERT_TRUE(loop.run_until([&] { return remote_messages.size() >= before + batch.size(); }));
  EXPECT_EQ(std::vector<Bytes>(remote_messages.begin() + static_cast<std::ptrdiff_t>(before),
                               remote_messages.end()),
            batch);

  Result<Json> too_big =
      call("rtc.send", Json{{"channel", channel}, {"data", binary_json(Bytes(262145))}});
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().text, "message of 262145 bytes exceeds the 262144-byte limit");
  // In a batch, the refused message fails the request, after the ones before it went.
  const std::size_t before_refusal = remote_messages.size();
  // The two sizes add up to the buffer's length, so the request passes the check on `sizes` and
  // fails at its second message, once the 3-byte one has gone.
  Bytes over(3 + 262145, 0x04);
  Result<Json> refused_many = call(
      "rtc.send_many",
      Json{{"channel", channel}, {"data", binary_json(over)}, {"sizes", Json::array({3, 262145})}});
  ASSERT_FALSE(refused_many.ok());
  EXPECT_EQ(refused_many.error().text, "message of 262145 bytes exceeds the 262144-byte limit");
  ASSERT_TRUE(loop.run_until([&] { return remote_messages.size() > before_refusal; }));
  EXPECT_EQ(remote_messages.back(), Bytes(3, 0x04));

  // The far end closes its channel: the page hears of the close, and the channel is gone.
  remote_channel->close();
  ASSERT_TRUE(loop.run_until([&] { return has_event("rtc-close"); }));
  // The condition never holds, so this simply runs the loop for 50 ms more, letting work queued
  // behind the close event finish before the channel is looked up.
  loop.run_until([] { return false; }, std::chrono::milliseconds(50));
  Result<Json> after = call("rtc.send", Json{{"channel", channel}, {"data", binary_json({1})}});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "no data channel " + channel.dump());
}

TEST_F(PageCommands, ReportsTheQueueAfterEachSendAndAsItFallsToTheThresholdAndToEmpty) {
  const Json channel = connect_remote();
  ASSERT_FALSE(channel.is_null());
  // Just below one request of 1048576 bytes. The four requests queue 4194304 in all, so the check
  // after them holds as long as fewer than 3194304 bytes have drained by then.
  constexpr std::uint64_t kThreshold = 1000000;
  Result<Json> set = call("rtc.set_buffered_amount_low_threshold",
                          Json{{"channel", channel}, {"threshold", kThreshold}});
  ASSERT_TRUE(set.ok()) << set.error().text;

  // Four requests of 1 MiB each, faster than SCTP drains them: each is followed by a report
  // whose `taken` echoes the request's running count.
  constexpr std::size_t kMessage = 65536;
  constexpr std::size_t kRequest = 16 * kMessage;
  constexpr std::size_t kRequests = 4;
  // The round brackets build sixteen entries of 65536; braces would build a list of just the two
  // numbers.
  const Json sizes = Json(std::vector<std::size_t>(kRequest / kMessage, kMessage));
  for (std::size_t n = 1; n <= kRequests; ++n) {
    Result<Json> sent = call("rtc.send_many", Json{{"channel", channel},
                                                   {"data", binary_json(Bytes(kRequest, 0x33))},
                                                   {"sizes", sizes},
                                                   {"upTo", n * kRequest}});
    ASSERT_TRUE(sent.ok()) << sent.error().text;
    ASSERT_TRUE(sent->is_null());
    // Read straight after the reply with no further wait, so the report has to be out by the time
    // call() returns.
    const std::vector<Json> reports = events_named("rtc-bufferedamount");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back()["channel"], channel);
    EXPECT_EQ(reports.back()["taken"], n * kRequest);
  }
  // Index of the first report after the sends. Nothing more is queued until the queue is empty, so
  // from here the amounts should fall.
  const std::size_t after_sends = events_named("rtc-bufferedamount").size();
  EXPECT_GT(events_named("rtc-bufferedamount").back()["bufferedAmount"].get<std::uint64_t>(),
            kThreshold);

  // Then reports as the channel's own signal says the queue fell, down to empty: each at or
  // below the level the one before it set, the threshold among them.
  ASSERT_TRUE(loop.run_until([&] {
    const std::vector<Json> reports = events_named("rtc-bufferedamount");
    return reports.back()["bufferedAmount"] == 0;
  }));
  // An empty send queue does not mean the far end has received everything, so its byte count is
  // waited for separately.
  ASSERT_TRUE(loop.run_until([&] { return remote_bytes >= kRequests * kRequest; }));
  const std::vector<Json> reports = events_named("rtc-bufferedamount");
  bool reached_threshold = false;
  for (std::size_t i = after_sends; i < reports.size(); ++i) {
    const auto before = reports[i - 1]["bufferedAmount"].get<std::uint64_t>();
    const auto now = reports[i]["bufferedAmount"].get<std::uint64_t>();
    // With 4000000 queued the next level is half, 2000000; with 1500000 it is the threshold,
    // 1000000, as that is above half. The amount may be lower still, because more can drain before
    // the report is made.
    EXPECT_LE(now, next_report_level(before, kThreshold)) << "report " << i;
    EXPECT_EQ(reports[i]["taken"], kRequests * kRequest);
    if (before > kThreshold && now <= kThreshold) reached_threshold = true;
  }
  EXPECT_TRUE(reached_threshold);

  // A refused request is dealt with too: its count is echoed, with the queue.
  const std::size_t refused_up_to = kRequests * kRequest + 262145;
  Result<Json> refused = call(
      "rtc.send",
      Json{{"channel", channel}, {"data", binary_json(Bytes(262145))}, {"upTo", refused_up_to}});
  ASSERT_FALSE(refused.ok());
  // The queue was already empty, so this refused request accounts for the one extra report. Its
  // count includes the refused bytes: 4194304 + 262145 = 4456449.
  EXPECT_EQ(events_named("rtc-bufferedamount").size(), reports.size() + 1);
  EXPECT_EQ(events_named("rtc-bufferedamount").back()["taken"], refused_up_to);
  // A send without a count (not the page's own channel object) is reported and leaves it.
  ASSERT_TRUE(call("rtc.send", Json{{"channel", channel}, {"data", binary_json(Bytes(10))}}).ok());
  EXPECT_EQ(events_named("rtc-bufferedamount").back()["taken"], refused_up_to);

  Result<Json> negative =
      call("rtc.set_buffered_amount_low_threshold", Json{{"channel", channel}, {"threshold", -1}});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().text,
            "invalid args `threshold` for command `rtc.set_buffered_amount_low_threshold`: "
            "expected a byte count");
}

// With 6000000 queued and a threshold of 5000000, half is 3000000 and the threshold is met first.
// A threshold at or above the queue has no say, which leaves half.
TEST(NextReportLevel, IsThePagesThresholdAboveItOrElseHalfTheQueueDownToEmpty) {
  struct Case {
    std::uint64_t queued;
    std::uint64_t threshold;
    std::uint64_t level;
  };
  // kSmallQueueBytes is the largest queue that skips the halving, and two bytes more brings it
  // back. A threshold below a small queue still counts, as the 1000 shows.
  const Case cases[] = {
      {6000000, 5000000, 5000000},    // the threshold comes first, above half
      {20000000, 5000000, 10000000},  // half comes first, above the threshold
      {5000000, 5000000, 2500000},    // at the threshold already: halves on
      {4000000, 5000000, 2000000},    // below it
      {6000000, 0, 3000000},          {kSmallQueueBytes + 2, 0, kSmallQueueBytes / 2 + 1},
      {kSmallQueueBytes, 0, 0},  // a small queue is next reported empty
      {kSmallQueueBytes, 1000, 1000}, {1, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_report_level(c.queued, c.threshold), c.level)
        << c.queued << " queued, threshold " << c.threshold;
  }
}

TEST_F(PageCommands, RefusesUnknownConnectionsAndMalformedArguments) {
  struct Case {
    std::string command;
    Json args;
    std::string expected;
  };
  // Connection and channel ids here match nothing, as this test has made no connection yet. The
  // cases with bad `sizes` or `description` still expect the argument error, so arguments are
  // checked before the id is looked up. The lengths -1 and 4 add up to the 3 bytes of data, so the
  // sum check alone would let them through.
  const Case cases[] = {
      {"rtc.create_offer", Json{{"pc", 99}}, "no peer connection 99"},
      {"rtc.send", Json{{"channel", 5}, {"data", binary_json({1})}}, "no data channel 5"},
      {"rtc.send_many",
       Json{{"channel", 5}, {"data", binary_json({1, 2, 3})}, {"sizes", Json::array({1, 2})}},
       "no data channel 5"},
      {"rtc.send_many",
       Json{{"channel", 5}, {"data", binary_json({1, 2, 3})}, {"sizes", Json::array({1, 1})}},
       "invalid args `sizes` for command `rtc.send_many`: the lengths add up to 2, not to the 3 "
       "bytes of `data`"},
      {"rtc.send_many",
       Json{{"channel", 5}, {"data", binary_json({1, 2, 3})}, {"sizes", Json::array({-1, 4})}},
       "invalid args `sizes` for command `rtc.send_many`: expected non-negative integers"},
      {"rtc.send_many", Json{{"channel", 5}, {"data", binary_json({1})}, {"sizes", "1"}},
       "invalid args `sizes` for command `rtc.send_many`: expected an array of message lengths"},
      {"rtc.create_offer", Json::object(),
       "invalid args `pc` for command `rtc.create_offer`: missing field `pc`"},
      {"rtc.set_remote_description", Json{{"pc", 1}, {"description", "x"}},
       "invalid args `description` for command `rtc.set_remote_description`: expected {type, "
       "sdp}"},
  };
  for (const auto& c : cases) {
    Result<Json> reply = call(c.command, c.args);
    ASSERT_FALSE(reply.ok()) << c.command;
    EXPECT_EQ(reply.error().text, c.expected);
  }
  // Closing an unknown or closed connection is no fault.
  Result<Json> created = call("rtc.create", Json::object());
  // The id stays in a local, so TearDown finds no connection in `pc` and does not close this one a
  // third time.
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(call("rtc.close", Json{{"pc", *created}}).ok());
  EXPECT_TRUE(call("rtc.close", Json{{"pc", *created}}).ok());
}

}  // namespace
}  // namespace skiffly::rtc
