/*
 * Runs two native peer connections against each other over loopback and checks negotiation,
 * transfer, size limits, closing and the detection of a dead peer. The test stands in for
 * signalling: descriptions and candidates go from one end's callbacks straight into the other end.
 * Hooks note what they see in a Seen record per end, and tests run the loop until that record
 * shows what they wait for. Some helpers reach into webrtcbin itself, to count promises or to make
 * one peer go dead.
 */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/detail/webrtcbin.hpp"
#include "rtc/message_size.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/state.hpp"
#include "test_loop.hpp"

namespace skiffly::rtc {
namespace {

constexpr std::size_t kChunk = 16384;
// Both sides of 64 KiB (the default size), a sealed list piece, and the advertised size.
constexpr std::size_t kSizesAroundTheLimits[] = {65535, 65536, 65537, 180000, 262144};

// What one end has seen of its connection and channel.
struct Seen {
  std::vector<State> connection_states;
  std::vector<State> ice_states;
  bool gathering_done = false;
  bool open = false;
  bool closed = false;
  // Holds the binary messages joined end to end, while `messages` keeps the same bytes with their
  // boundaries. Text messages go into neither.
  Bytes received;
  std::vector<Bytes> messages;
};

// Counts the promises handed to webrtcbin's negotiation actions in this process and those of
// them since released, through an emission hook on each action and a weak reference on each
// promise.
class PromiseWatch {
 public:
  // An emission hook belongs to the signal and not to one element, so `any` only supplies the type
  // and one watch counts the promises of both ends. The counts are shared and start over here, so
  // two watches must not be alive together.
  explicit PromiseWatch(PeerConnection& any) {
    handed_ = 0;
    released_ = 0;
    const GType type = G_OBJECT_TYPE(detail::Webrtcbin::element_of(any));
    for (const char* action :
         {"create-offer", "create-answer", "set-local-description", "set-remote-description"}) {
      const guint id = g_signal_lookup(action, type);
      hooks_.emplace_back(id, g_signal_add_emission_hook(id, 0, &on_emit, nullptr, nullptr));
    }
  }
  ~PromiseWatch() {
    for (const auto& [id, hook] : hooks_) g_signal_remove_emission_hook(id, hook);
  }
  PromiseWatch(const PromiseWatch&) = delete;
  PromiseWatch& operator=(const PromiseWatch&) = delete;

  static int handed() { return handed_; }
  static int released() { return released_; }

 private:
  // The promise is each action's last argument.
  static gboolean on_emit(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    // The values begin with the element itself and go on with the arguments, so the last one sits
    // at count - 1. The pointer is borrowed and the weak reference adds no ownership, so counting
    // does not delay the release being counted. A call without a promise is not counted.
    if (auto* promise = static_cast<GstMiniObject*>(g_value_get_boxed(&values[count - 1]))) {
      ++handed_;
      gst_mini_object_weak_ref(
          promise, +[](gpointer, GstMiniObject*) { ++released_; }, nullptr);
    }
    // TRUE keeps the hook installed; FALSE would remove it after the first emission, and later
    // promises would be missed.
    return TRUE;
  }

  // Static: a promise may go on webrtcbin's thread, also after a failed test's watch is gone.
  static inline std::atomic<int> handed_{0};
  static inline std::atomic<int> released_{0};
  std::vector<std::pair<guint, gulong>> hooks_;
};

// Two native peer connections on loopback that negotiate through the test, as signalling would.
class LoopbackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    Configuration config;
    config.local_addresses = {"127.0.0.1"};
    // Both limits are copied into the configuration here, so a test that changes them must tear
    // the pair down and call SetUp again.
    config.silence_limit = silence_limit;
    config.unanswered_limit = unanswered_limit;
    auto a = PeerConnection::create(config, loop.post());
    auto b = PeerConnection::create(config, loop.post());
    ASSERT_TRUE(a.ok()) << a.error().text;
    ASSERT_TRUE(b.ok()) << b.error().text;
    offerer = *a;
    answerer = *b;
    watch(*offerer, *answerer, offerer_seen);
    watch(*answerer, *offerer, answerer_seen);
    // The answerer never creates a channel itself; it gets the offerer's here. The hooks are set
    // inside this callback, so what is delivered after it is recorded.
    answerer->on_data_channel = [this](std::shared_ptr<DataChannel> channel) {
      answerer_channel = channel;
      watch_channel(*channel, answerer_seen);
    };
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, which may have returned before these pointers were
    // set.
    if (offerer) offerer->close();
    if (answerer) answerer->close();
  }

  void watch(PeerConnection& self, PeerConnection& other, Seen& seen) {
    self.on_ice_candidate = [&other, &seen](std::optional<IceCandidate> candidate) {
      // An empty candidate marks the end of gathering and is not passed on.
      if (!candidate) {
        seen.gathering_done = true;
        return;
      }
      // The other end may still be applying its remote description when a candidate gets here; the
      // add is expected to succeed even so.
      other.add_ice_candidate(*candidate, [](Status s) { EXPECT_TRUE(s.ok()); });
    };
    self.on_connection_state_change = [&seen](State s) { seen.connection_states.push_back(s); };
    self.on_ice_connection_state_change = [&seen](State s) { seen.ice_states.push_back(s); };
  }

  static void watch_channel(DataChannel& channel, Seen& seen) {
    channel.on_open = [&seen] { seen.open = true; };
    channel.on_close = [&seen] { seen.closed = true; };
    channel.on_binary = [&seen](Bytes data) {
      // The copy into `received` has to come before the move, which takes the bytes out of `data`.
      seen.received.insert(seen.received.end(), data.begin(), data.end());
      seen.messages.push_back(std::move(data));
    };
  }

  // A new pair, connected: for a test that runs its case once from each end.
  void connect_afresh() {
    // The old pair is closed before SetUp replaces it, and the records are emptied so that an
    // `open` or `closed` from the round before cannot satisfy the next wait.
    TearDown();
    offerer_seen = {};
    answerer_seen = {};
    offerer_channel.reset();
    answerer_channel.reset();
    SetUp();
    connect();
  }

  // Offer, answer and candidates, then both ends of the channel open.
  void connect() {
    // The channel is created before the offer, since it is what gives the offer a data-channel
    // section to negotiate.
    auto channel = offerer->create_data_channel("sendDataChannel", {});
    ASSERT_TRUE(channel.ok()) << channel.error().text;
    offerer_channel = *channel;
    watch_channel(*offerer_channel, offerer_seen);

    bool negotiated = false;
    offerer->create_offer([this, &negotiated](Result<Description> offer) {
      ASSERT_TRUE(offer.ok()) << offer.error().text;
      EXPECT_EQ(offer->type, "offer");
      offerer->set_local_description(*offer, [](Status s) { ASSERT_TRUE(s.ok()); });
      // The answerer is given the offer without waiting for the offerer's own
      // set_local_description. The answer does wait: it can only be made once the remote offer is
      // applied, so it is asked for in this callback. `negotiated` is set at the end of the chain,
      // when the offerer has taken the answer.
      answerer->set_remote_description(*offer, [this, &negotiated](Status s) {
        ASSERT_TRUE(s.ok()) << s.error().text;
        answerer->create_answer([this, &negotiated](Result<Description> answer) {
          ASSERT_TRUE(answer.ok()) << answer.error().text;
          answerer->set_local_description(*answer, [](Status s) { ASSERT_TRUE(s.ok()); });
          offerer->set_remote_description(*answer, [&negotiated](Status s) {
            ASSERT_TRUE(s.ok()) << s.error().text;
            negotiated = true;
          });
        });
      });
    });
    // An ASSERT in one of the callbacks leaves only that callback, so a step that fails also shows
    // up here as a wait that is not met.
    ASSERT_TRUE(loop.run_until([&] { return negotiated; }));
    ASSERT_TRUE(loop.run_until([&] { return offerer_seen.open && answerer_seen.open; }))
        << "channel did not open";
  }

  // Sends `total` bytes in 16 KiB messages, holding the queue under `ceiling` the way the
  // transfer does; the pattern lets the receiver check order and content.
  void send_all(DataChannel& channel, std::size_t total, std::uint64_t ceiling, Seen& receiver) {
    std::size_t sent = 0;
    while (sent < total) {
      // The queue is checked before each send, so it can pass the ceiling by one message: with 1
      // MiB allowed it may reach 1 MiB plus 16384 bytes.
      ASSERT_TRUE(loop.run_until([&] { return channel.buffered_amount() <= ceiling; }));
      // The last message takes what is left: 4 MiB + 123 bytes go out as 256 full messages and one
      // of 123 bytes.
      const std::size_t size = std::min(kChunk, total - sent);
      Bytes chunk(size);
      for (std::size_t i = 0; i < size; ++i) chunk[i] = pattern(sent + i);
      ASSERT_TRUE(channel.send(std::move(chunk)).ok());
      sent += size;
    }
    // This counts from the start of the record, so the receiver's `received` must be empty when
    // send_all begins.
    ASSERT_TRUE(loop.run_until([&] { return receiver.received.size() >= total; }))
        << "received " << receiver.received.size() << " of " << total;
  }

  static Bytes patterned(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern(i);
    return bytes;
  }

  static std::uint8_t pattern(std::size_t at) {
    // The factor 131 is odd, so the product takes all 256 byte values before it repeats, and the
    // second term shifts the run by one in each further 64 KiB. So pattern(0) is 0, pattern(1) is
    // 131, pattern(2) is 6 and pattern(65536) is 1.
    return static_cast<std::uint8_t>((at * 131 + at / 65536) & 0xff);
  }

  static void expect_pattern(const Bytes& bytes, std::size_t total) {
    ASSERT_EQ(bytes.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
      // FAIL returns at the first difference, so a shifted stream gives one message and not one
      // for each byte.
      if (bytes[i] != pattern(i)) FAIL() << "byte " << i << " differs";
    }
  }

  // Declared before the connections, the loop is destroyed after them; they were given its post
  // function.
  TestLoop loop;
  std::chrono::milliseconds silence_limit = std::chrono::seconds(45);
  std::chrono::milliseconds unanswered_limit = std::chrono::seconds(20);
  std::shared_ptr<PeerConnection> offerer, answerer;
  std::shared_ptr<DataChannel> offerer_channel, answerer_channel;
  Seen offerer_seen, answerer_seen;
};

TEST_F(LoopbackPair, ChannelOpensAndCarriesMegabytesBothWaysInOrderAndIntact) {
  connect();
  EXPECT_TRUE(
      loop.run_until([&] { return offerer_seen.gathering_done && answerer_seen.gathering_done; }));
  EXPECT_EQ(offerer->connection_state(), State::connected);
  EXPECT_EQ(offerer->signaling_state(), State::stable);
  ASSERT_TRUE(answerer_channel);
  EXPECT_EQ(answerer_channel->label(), "sendDataChannel");
  EXPECT_EQ(answerer_channel->ready_state(), State::open);

  const std::size_t total = 4 * 1024 * 1024 + 123;
  send_all(*offerer_channel, total, 1 << 20, answerer_seen);
  expect_pattern(answerer_seen.received, total);
  send_all(*answerer_channel, total, 1 << 20, offerer_seen);
  expect_pattern(offerer_seen.received, total);
}

TEST_F(LoopbackPair, BufferedAmountCountsQueuedBytesAndEachWatchIsToldAtItsLevel) {
  connect();
  const std::size_t total = 2 * 1024 * 1024;
  // The loop does not run between these 128 sends, so no hook of the test is called while the
  // queue fills.
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    Bytes chunk(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = pattern(sent + i);
    ASSERT_TRUE(offerer_channel->send(std::move(chunk)).ok());
  }
  // Queued at once, far faster than SCTP drains it.
  EXPECT_GT(offerer_channel->buffered_amount(), 64u * 1024);

  // Watches at several levels share the channel's one threshold; each is told once, in the
  // order the draining queue reaches them, with the queue at its level or below.
  struct Told {
    std::uint64_t level;
    std::uint64_t amount;
  };
  std::vector<Told> told;
  auto watch_at = [&](std::uint64_t level) {
    return offerer_channel->watch_buffered_low(level, [&told, level, this] {
      told.push_back({level, offerer_channel->buffered_amount()});
    });
  };
  // The levels are registered out of order on purpose: the queue drains from the top, so the 1 MiB
  // watch must be told first and the one at 0 last.
  watch_at(64 * 1024);
  watch_at(0);
  watch_at(1024 * 1024);
  // This level lies between two that stay, so the draining queue passes it; a watch that survived
  // its removal would add a fourth entry.
  const std::uint64_t dropped = watch_at(512 * 1024);
  offerer_channel->unwatch_buffered_low(dropped);
  ASSERT_TRUE(loop.run_until([&] { return told.size() >= 3; }));
  // Waiting for all the data leaves time for a repeated or removed watch to show itself before the
  // entries are counted.
  ASSERT_TRUE(loop.run_until([&] { return answerer_seen.received.size() >= total; }));
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].level, 1024u * 1024);
  EXPECT_EQ(told[1].level, 64u * 1024);
  EXPECT_EQ(told[2].level, 0u);
  for (const Told& t : told) EXPECT_LE(t.amount, t.level) << "told at " << t.level;
  expect_pattern(answerer_seen.received, total);

  // A level the queue is at already: told soon after, without waiting for a drop.
  watch_at(4096);
  ASSERT_TRUE(loop.run_until([&] { return told.size() == 4; }));
  EXPECT_EQ(told[3].level, 4096u);
}

TEST_F(LoopbackPair, MessagesUpToTheAdvertisedSizeArriveWholeBothWays) {
  connect();
  ASSERT_TRUE(answerer_channel);
  EXPECT_EQ(offerer->max_message_size(), kLocalMaxMessageSize);
  EXPECT_EQ(answerer->max_message_size(), kLocalMaxMessageSize);
  EXPECT_EQ(answerer_channel->max_message_size(), kLocalMaxMessageSize);
  struct Direction {
    const char* name;
    DataChannel& from;
    Seen& to;
  };
  const Direction directions[] = {{"offerer to answerer", *offerer_channel, answerer_seen},
                                  {"answerer to offerer", *answerer_channel, offerer_seen}};
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.name);
    for (const std::size_t size : kSizesAroundTheLimits) {
      SCOPED_TRACE(size);
      // Both records are emptied for each size, so the wait and the count below concern this one
      // message.
      d.to.messages.clear();
      d.to.received.clear();
      ASSERT_TRUE(d.from.send(patterned(size)).ok());
      // The wait is for bytes and not for a message, so a delivery in pieces ends it too and is
      // then caught by the count.
      ASSERT_TRUE(loop.run_until([&] { return d.to.received.size() >= size; }));
      // One message, whole: a receiver that hands over pieces would show more than one.
      ASSERT_EQ(d.to.messages.size(), 1u) << "first piece " << d.to.messages.front().size();
      expect_pattern(d.to.messages.front(), size);
    }
  }
}

TEST_F(LoopbackPair, LargeAndSmallMessagesSentBackToBackKeepTheirBoundaries) {
  connect();
  std::vector<std::string> texts;
  answerer_channel->on_text = [&texts](std::string text) { texts.push_back(std::move(text)); };
  // Tiny messages sit between ones larger than 64 KiB, so bytes joined to the wrong neighbour
  // would change a size. Together they make 839839 bytes, which is what the wait below looks for.
  const std::size_t sizes[] = {262144, 10, 180000, 1, 65537, 262144, 70000, 3};
  std::size_t total = 0;
  for (const std::size_t size : sizes) {
    ASSERT_TRUE(offerer_channel->send(patterned(size)).ok());
    total += size;
  }
  // The two characters in the middle take two and four bytes in UTF-8, so the text is 200006 bytes
  // long: over 64 KiB, under the advertised size, and damaged if its encoding is not kept.
  const std::string text = std::string(150000, 'a') + "\u00e9\U0001f680" + std::string(50000, 'z');
  ASSERT_TRUE(offerer_channel->send(text).ok());
  const bool all_in = loop.run_until([&] { return answerer_seen.received.size() >= total; });
  std::string arrived;
  // The list is built before the first assertion, so a wait that ran out still reports which sizes
  // came in.
  for (const Bytes& m : answerer_seen.messages) arrived += std::to_string(m.size()) + " ";
  ASSERT_TRUE(all_in) << "arrived: " << arrived;
  // The text needs a wait of its own because `received` counts binary bytes alone.
  ASSERT_TRUE(loop.run_until([&] { return !texts.empty(); }));
  ASSERT_EQ(answerer_seen.messages.size(), std::size(sizes)) << "arrived: " << arrived;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    expect_pattern(answerer_seen.messages[i], sizes[i]);
  }
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts.front(), text);
}

TEST_F(LoopbackPair, AMessageOverTheAdvertisedSizeIsRefusedWithItsReason) {
  connect();
  const Status refused = offerer_channel->send(Bytes(kLocalMaxMessageSize + 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "message of 262145 bytes exceeds the 262144-byte limit");
  // Text falls under the same byte limit as binary data. Each 'x' is one byte, so both messages
  // are 262145 bytes long and must give the same error.
  const Status text_refused = offerer_channel->send(std::string(kLocalMaxMessageSize + 1, 'x'));
  ASSERT_FALSE(text_refused.ok());
  EXPECT_EQ(text_refused.error().text, refused.error().text);
  // The channel stays usable.
  ASSERT_TRUE(offerer_channel->send(patterned(100)).ok());
  ASSERT_TRUE(loop.run_until([&] { return !answerer_seen.messages.empty(); }));
  expect_pattern(answerer_seen.messages.front(), 100);
}

TEST_F(LoopbackPair, ChannelClosedByEitherEndClosesAtBoth) {
  for (bool from_offerer : {true, false}) {
    SCOPED_TRACE(from_offerer ? "offerer closes" : "answerer closes");
    // Each round needs a new pair: the channels of the round before are closed, and its records
    // say so already.
    connect_afresh();
    (from_offerer ? offerer_channel : answerer_channel)->close();
    ASSERT_TRUE(loop.run_until([&] { return offerer_seen.closed && answerer_seen.closed; }));
    EXPECT_EQ(offerer_channel->ready_state(), State::closed);
    EXPECT_EQ(answerer_channel->ready_state(), State::closed);
    EXPECT_FALSE(offerer_channel->send(Bytes{1}).ok());
  }
}

TEST_F(LoopbackPair, ConnectionClosedByEitherEndIsSeenAsCloseByTheOther) {
  for (bool from_offerer : {true, false}) {
    SCOPED_TRACE(from_offerer ? "offerer closes" : "answerer closes");
    connect_afresh();
    auto& closer = from_offerer ? offerer : answerer;
    Seen& other_seen = from_offerer ? answerer_seen : offerer_seen;
    Seen& closer_seen = from_offerer ? offerer_seen : answerer_seen;
    closer->close();
    // No loop runs between close() and this check, so the closing end must change its state within
    // the call. The other end only finds out over the connection, hence the wait that follows.
    EXPECT_EQ(closer->connection_state(), State::closed);
    ASSERT_TRUE(loop.run_until([&] { return other_seen.closed; }, std::chrono::seconds(30)));
    // The closing end's own hooks stay quiet, as in the browser.
    EXPECT_FALSE(closer_seen.closed);
    // The loop has run since the first check, so this one shows that late events of the shutdown
    // do not move the state away from closed.
    EXPECT_EQ(closer->connection_state(), State::closed);
    EXPECT_EQ((from_offerer ? answerer_channel : offerer_channel)->ready_state(), State::closed);
  }
}

TEST_F(LoopbackPair, EveryNegotiationStepReleasesItsPromiseOnceAnswered) {
  // The watch must exist before connect() starts negotiating, or the first promises would go
  // uncounted.
  const PromiseWatch promises(*offerer);
  connect();
  // An offer, an answer, and a local and a remote description at each end.
  EXPECT_EQ(PromiseWatch::handed(), 6);
  // The last reference to a promise may go on webrtcbin's thread after connect() has returned, so
  // the release is waited for.
  EXPECT_TRUE(loop.run_until([&] { return PromiseWatch::released() == PromiseWatch::handed(); }))
      << PromiseWatch::released() << " of " << PromiseWatch::handed() << " promises released";
}

TEST(PeerConnection, AnOfferAskedForJustBeforeCloseIsAnsweredOnceAndItsPromiseReleased) {
  TestLoop loop;
  auto pc = PeerConnection::create({}, loop.post());
  ASSERT_TRUE(pc.ok()) << pc.error().text;
  const PromiseWatch promises(**pc);
  int answers = 0;
  (*pc)->create_offer([&answers](const Result<Description>&) { ++answers; });
  (*pc)->close();
  EXPECT_TRUE(loop.run_until([&] { return answers > 0; })) << "the offer was never answered";
  EXPECT_TRUE(loop.run_until([&] { return PromiseWatch::released() == PromiseWatch::handed(); }))
      << PromiseWatch::released() << " of " << PromiseWatch::handed() << " promises released";
  EXPECT_EQ(PromiseWatch::handed(), 1);
  // The wait for an answer ends at the first one. The exact count is checked last, after the loop
  // has also run for the release, so that a second answer could still show.
  EXPECT_EQ(answers, 1);
}

TEST(PeerConnection, ACandidateNamingOnlyItsMidWaitsForTheRemoteDescriptionBeingApplied) {
  TestLoop loop;
  auto offerer = PeerConnection::create({}, loop.post());
  auto answerer = PeerConnection::create({}, loop.post());
  ASSERT_TRUE(offerer.ok() && answerer.ok());
  // Without a channel the offer would have no media section, and so no mid to look up below.
  ASSERT_TRUE((*offerer)->create_data_channel("sendDataChannel", {}).ok());
  std::optional<Description> offer;
  (*offerer)->create_offer([&offer](Result<Description> d) {
    ASSERT_TRUE(d.ok()) << d.error().text;
    offer = *d;
  });
  ASSERT_TRUE(loop.run_until([&] { return offer.has_value(); }));
  const std::size_t mid_at = offer->sdp.find("a=mid:");
  ASSERT_NE(mid_at, std::string::npos);
  // Takes what stands between "a=mid:", six characters long, and the end of the line. With
  // "a=mid:0" starting at 100, the carriage return is at 107 and the length is 107 - 100 - 6 = 1.
  const std::string mid = offer->sdp.substr(mid_at + 6, offer->sdp.find('\r', mid_at) - mid_at - 6);

  // Asked for together, as signalling that relays the far end's messages does: webrtcbin
  // applies the description on its own thread while the candidate is already here.
  std::optional<Status> described, added;
  (*answerer)->set_remote_description(*offer, [&described](Status s) { described = s; });
  (*answerer)->add_ice_candidate({"candidate:1 1 UDP 2122252543 127.0.0.1 9 typ host", mid, -1},
                                 [&added](Status s) { added = s; });
  // The candidate's index of -1 leaves the mid to name the media section, and a mid means nothing
  // until the description is applied. An add tried too early would end in `added` as an error.
  ASSERT_TRUE(loop.run_until([&] { return described && added; }));
  EXPECT_TRUE(described->ok()) << described->error().text;
  EXPECT_TRUE(added->ok()) << added->error().text;
}

TEST(PeerConnection, RefusesWhatIsNotADescriptionOrCandidate) {
  TestLoop loop;
  auto pc = PeerConnection::create({}, loop.post());
  ASSERT_TRUE(pc.ok()) << pc.error().text;
  // Each row is wrong in one respect that its message names: the first has an unknown type, the
  // second a known type with text that does not parse.
  struct Case {
    Description description;
    std::string expected;
  };
  const Case cases[] = {
      {{"bogus", "v=0\r\n"}, "unknown session description type \"bogus\""},
      {{"offer", "this is not sdp"}, "the session description is not valid SDP"},
  };
  for (const auto& c : cases) {
    std::optional<Status> result;
    (*pc)->set_remote_description(c.description, [&](Status s) { result = std::move(s); });
    ASSERT_TRUE(loop.run_until([&] { return result.has_value(); }));
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().text, c.expected);
  }
  std::optional<Status> added;
  (*pc)->add_ice_candidate({"not a candidate", "0", 0}, [&](Status s) { added = std::move(s); });
  // The loop is not run here, so the refusal must have reached the callback before
  // add_ice_candidate returned. The offer asked for after close() is answered in the same way.
  ASSERT_TRUE(added && !added->ok());
  (*pc)->close();
  std::optional<Result<Description>> offer;
  (*pc)->create_offer([&](Result<Description> d) { offer = std::move(d); });
  ASSERT_TRUE(offer && !offer->ok());
  EXPECT_EQ(offer->error().text, "the peer connection is closed");
}

}  // namespace
}  // namespace skiffly::rtc

namespace skiffly::rtc {
namespace {

// Stops a peer's ICE agent dead, as a peer whose machine vanished: it neither answers nor sends.
// The agent's thread shares the gate, so it may still be leaving the wait when the Freeze is gone.
class Freeze {
 public:
  explicit Freeze(PeerConnection& peer) : gate_(std::make_shared<Gate>()) {
    // The way to the agent's thread leads from webrtcbin to its ICE object, from there to the
    // libnice agent, and on to the main context that agent runs on. The first two reads each
    // return a reference, which is given back below.
    GObject* ice = nullptr;
    g_object_get(detail::Webrtcbin::element_of(peer), "ice-agent", &ice, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    GMainContext* context = nullptr;  // a plain pointer property: no reference taken
    g_object_get(agent, "main-context", &context, nullptr);
    // The context belongs to the agent's running thread, so `hold` is queued there and the
    // constructor does not block. The call gets its own heap copy of the shared pointer, deleted
    // once `hold` has returned, so the gate outlives the Freeze for as long as that thread needs
    // it.
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT, &Freeze::hold, new std::shared_ptr<Gate>(gate_),
        +[](gpointer gate) { delete static_cast<std::shared_ptr<Gate>*>(gate); });
    g_object_unref(agent);
    gst_object_unref(ice);
  }
  // A Freeze local to a test body is gone before TearDown closes the peers, so the agent's thread
  // is free again by the time it has to shut down.
  ~Freeze() {
    std::lock_guard lock(gate_->mutex);
    gate_->released = true;
    gate_->cv.notify_all();
  }
  Freeze(const Freeze&) = delete;
  Freeze& operator=(const Freeze&) = delete;

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
  };
  static gboolean hold(gpointer data) {
    Gate& gate = **static_cast<std::shared_ptr<Gate>*>(data);
    std::unique_lock lock(gate.mutex);
    // The predicate covers a gate released before the wait begins, when the notification has
    // already passed, as well as wakeups without cause.
    gate.cv.wait(lock, [&gate] { return gate.released; });
    // The source is removed after one run; kept, it would call `hold` again with a gate that is no
    // longer needed.
    return G_SOURCE_REMOVE;
  }
  std::shared_ptr<Gate> gate_;
};

TEST_F(LoopbackPair, PeerThatFallsSilentIsReportedFailedAndItsChannelClosed) {
  // The fixture has already built a pair with the default limits, so it is closed and built again
  // with the short one.
  TearDown();
  silence_limit = std::chrono::seconds(2);
  SetUp();
  connect();
  // A peer that keeps talking stays connected past the limit.
  const auto talking_until = std::chrono::steady_clock::now() + 2 * silence_limit;
  while (std::chrono::steady_clock::now() < talking_until) {
    ASSERT_TRUE(answerer_channel->send(Bytes{1, 2, 3}).ok());
    // The condition is never true, so this is a pause of 200 ms that keeps events flowing. Over
    // the 4 seconds of the loop the peer is heard about every 200 ms, far inside the 2 second
    // limit.
    loop.run_until([] { return false; }, std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(offerer_seen.closed);
  EXPECT_EQ(offerer->connection_state(), State::connected);

  Freeze frozen(*answerer);
  ASSERT_TRUE(loop.run_until([&] { return offerer_seen.closed; }, std::chrono::seconds(20)))
      << "a silent peer was never noticed";
  // A peer that was lost gives `failed`, which sets it apart from the `closed` of an end that
  // called close().
  EXPECT_EQ(offerer->connection_state(), State::failed);
  EXPECT_EQ(offerer->ice_connection_state(), State::failed);
}

// Drops everything a peer's ICE transport takes in or puts out, as a peer whose machine left
// the network: what reaches it is never acknowledged.
void cut_off(PeerConnection& peer) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(detail::Webrtcbin::element_of(peer)));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    const std::string name = factory ? gst_plugin_feature_get_name(factory) : "";
    // Data from the network enters the pipeline at the source pad of nicesrc and leaves it at the
    // sink pad of nicesink. Other elements get no probe.
    const char* pad_name = name == "nicesrc" ? "src" : name == "nicesink" ? "sink" : nullptr;
    if (pad_name) {
      GstPad* pad = gst_element_get_static_pad(element, pad_name);
      // Packets can travel singly or in lists, so the probe takes both kinds; with one of them
      // left out, some traffic would still pass. It stays on the pad after the function returns,
      // so the cut is permanent.
      gst_pad_add_probe(
          pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          +[](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr,
          nullptr);
      gst_object_unref(pad);
    }
    // The value owns a reference to the element just visited; the reset drops it and leaves the
    // value ready for the next.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

TEST_F(LoopbackPair, PeerThatStopsAnsweringDataIsReportedFailedLongBeforeTheIdleLimit) {
  TearDown();
  // The two limits are set far apart so that the time taken tells which of them ended the
  // connection.
  silence_limit = std::chrono::seconds(60);
  unanswered_limit = std::chrono::seconds(2);
  SetUp();
  connect();
  // Idle, nothing owed: a quiet peer is kept past the limit for answers.
  loop.run_until([] { return false; }, 3 * unanswered_limit);
  EXPECT_FALSE(offerer_seen.closed);
  EXPECT_EQ(offerer->connection_state(), State::connected);
  // Data the peer takes and acknowledges keeps the connection up as well.
  for (int i = 0; i < 15; ++i) {
    // Fifteen rounds of 200 ms last 3 seconds, longer than the 2 second limit, so data that
    // counted as unanswered despite its acknowledgement would fail the connection here.
    ASSERT_TRUE(offerer_channel->send(Bytes(16384, 7)).ok());
    loop.run_until([] { return false; }, std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(offerer_seen.closed);

  cut_off(*answerer);
  // Acknowledgements already on their way land first.
  loop.run_until([] { return false; }, std::chrono::milliseconds(300));
  // The clock starts just before the send, because the limit applies to data that is owed an
  // answer and not to the moment of the cut.
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(offerer_channel->send(Bytes(16384, 8)).ok());
  ASSERT_TRUE(loop.run_until([&] { return offerer_seen.closed; }, std::chrono::seconds(20)))
      << "a peer that owes answers was never noticed";
  const auto took = std::chrono::steady_clock::now() - sent_at;
  EXPECT_GE(took, unanswered_limit);
  // A third of the idle limit is 20 seconds, so a pass means that the 2 second limit for answers
  // ended the connection, not the 60 second one for silence.
  EXPECT_LT(took, silence_limit / 3);
  EXPECT_EQ(offerer->connection_state(), State::failed);
}

}  // namespace
}  // namespace skiffly::rtc
