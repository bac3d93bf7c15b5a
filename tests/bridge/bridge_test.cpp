/*
 * Drives the WebSocket bridge from end to end: commands go in through the harness, connections run
 * to a local test server, and the tests check replies, events, log lines and the frames the server
 * received. A successful connect takes a generation, counted from 0 across ids, and events carry
 * it so that an old connection can be told from its successor. A connection has a reader and a
 * writer that end separately, and the tests wait for their closing log lines before they judge
 * what is left. The server is declared before the harness, so it still runs while the harness
 * closes its connections.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge/bridge_harness.hpp"
#include "bridge/test_server.hpp"

namespace skiffly::bridge::testing {
namespace {

using Kind = ReceivedFrame::Kind;

// Builds the payload of message, binary and error events: gen_and(0, "hi") is [0,"hi"].
Json gen_and(std::uint64_t generation, Json value) {
  return Json::array({Json(generation), std::move(value)});
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // Starts 7, 38, 69 and, as 31 is odd, passes through all 256 byte values before it repeats, so
  // lost or shifted bytes show up in a comparison.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return out;
}

Json as_binary(const std::string& bytes) {
  return binary_json(Bytes(bytes.begin(), bytes.end()));
}

std::string error_text(const Result<Json>& reply) {
  // A success gives an empty text, so comparing with an expected error also fails when the command
  // wrongly succeeds.
  return reply.ok() ? "" : reply.error().text;
}

std::vector<std::string> names(const std::vector<SeenEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event.name);
  return out;
}

// The tests read the event list without further waiting once this line is there, so the reader has
// to log it after emitting its last event.
std::string reader_end(const std::string& id, std::uint64_t generation) {
  return "[WS Read] Task ending for connection id=" + id + " gen=" + std::to_string(generation);
}

TEST(BridgeConnect, GenerationsCountSuccessesAcrossIdsAndFailuresTakeNone) {
  TestServer server({});
  TestServer refusing({.refuse_handshake = true});
  BridgeHarness bridge;

  EXPECT_EQ(bridge.connect("a", server.url()), 0u);
  EXPECT_EQ(bridge.connect("b", server.url()), 1u);

  // These fail at different stages: parsing, the scheme, the TCP connect, the upgrade and the name
  // lookup. The http address uses the live server's port, so only its scheme can be the cause, and
  // names under .invalid never resolve.
  const std::string failing_urls[] = {
      "not a url",
      "http://127.0.0.1:" + std::to_string(server.port()) + "/",
      "ws://127.0.0.1:1/",  // nothing listens on port 1
      refusing.url(),       // the server answers the upgrade with 403
      "ws://no-such-host.invalid/",
  };
  for (const auto& url : failing_urls) {
    auto reply = bridge.call("ws_connect", Json{{"id", "c"}, {"url", url}});
    ASSERT_FALSE(reply.ok()) << url;
    const std::string& text = reply.error().text;
    EXPECT_TRUE(text.starts_with("WebSocket connect failed: ")) << text;
    EXPECT_GT(text.size(), std::string("WebSocket connect failed: ").size()) << url;
    // The logged reason must be exactly the part of the reply that follows the prefix; the size
    // check above makes sure that part is not empty.
    EXPECT_TRUE(bridge.has_line("[ws_connect] Connection failed: " +
                                text.substr(std::string("WebSocket connect failed: ").size())))
        << text;
  }
  // The third success gets 2 despite five failures in between. It reuses id "a", so the registry
  // still holds two entries afterwards.
  EXPECT_EQ(bridge.connect("a", server.url()), 2u);
  EXPECT_EQ(bridge.next_generation(), 3u);
  EXPECT_TRUE(bridge.events_for("c").empty());
  EXPECT_TRUE(bridge.has_line("[ws_connect] Connecting to " + server.url() + " with id=b"));
  EXPECT_TRUE(bridge.has_line("[ws_connect] Connection id=b gen=1 inserted into map"));
  EXPECT_TRUE(bridge.has_line("[ws_connect] Emitted ws-open-b with gen=1"));
  EXPECT_EQ(bridge.registered_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST(BridgeConnect, ReplacementClosesTheOldConnectionAndKeepsTheSuccessor) {
  TestServer server({});
  BridgeHarness bridge;

  ASSERT_EQ(bridge.connect("main", server.url()), 0u);
  // Waiting here fixes the numbering: session 0 is the old connection and session 1 its
  // replacement.
  ASSERT_TRUE(server.wait_for_sessions(1));
  ASSERT_EQ(bridge.connect("main", server.url()), 1u);

  // The old connection gets its close frame, and its close event carries its own generation.
  EXPECT_TRUE(server.wait_received(0, [](const auto& frames) {
    return !frames.empty() && frames.back().kind == Kind::close && frames.back().data == "1000";
  }));
  EXPECT_TRUE(bridge.wait_event("ws-close-main", Json(0)));
  EXPECT_TRUE(bridge.has_line(
      "[ws_connect] Closing existing connection id=main gen=0 before inserting new gen=1"));
  // The old writer compares its own generation with the one in the map before removing the entry.
  // Without that check it would erase the successor registered under the same id.
  EXPECT_TRUE(bridge.wait_line(
      "[WS Write] Task ending, NOT removing connection id=main - gen mismatch (ours=0, "
      "current=1)"));
  EXPECT_TRUE(bridge.wait_line(reader_end("main", 0)));
  EXPECT_EQ(bridge.registered_ids(), (std::vector<std::string>{"main"}));

  // A failed connect under the same id leaves the working connection alone.
  auto failed = bridge.call("ws_connect", Json{{"id", "main"}, {"url", "ws://127.0.0.1:1/"}});
  ASSERT_FALSE(failed.ok());
  auto sent = bridge.call("ws_send", Json{{"id", "main"}, {"message", "still here"}});
  EXPECT_TRUE(sent.ok()) << error_text(sent);
  // Exactly one frame, so neither the replacement nor the failed connect sent a close to the new
  // connection.
  EXPECT_TRUE(server.wait_received(1, [](const auto& frames) {
    return frames.size() == 1 && frames[0].kind == Kind::text && frames[0].data == "still here";
  }));

  std::vector<std::string> seen;
  for (const auto& event : bridge.events_for("main")) {
    seen.push_back(event.name + " " + event.payload.dump());
  }
  // The old connection's close and the new one's open come from different tasks and may be
  // recorded in either order, so the list is sorted before it is compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"ws-close-main 0", "ws-open-main 0", "ws-open-main 1"}));
}

TEST(BridgeCommands, UnknownIdsGiveTheNotFoundTextsAndCloseSucceedsSilently) {
  TestServer server({});
  BridgeHarness bridge;

  // Only ws_send lists the available ids in its error; ws_send_binary answers with the bare text.
  auto send = bridge.call("ws_send", Json{{"id", "x"}, {"message", "hi"}});
  EXPECT_EQ(error_text(send), "Connection not found. ID: x, Available: []");
  EXPECT_TRUE(bridge.has_line("[ws_send] Looking for connection id=x"));
  EXPECT_TRUE(bridge.has_line("[ws_send] Available connections: []"));
  EXPECT_TRUE(bridge.has_line("[ws_send] Connection not found for id=x, available: []"));

  auto binary = bridge.call("ws_send_binary", Json{{"id", "x"}, {"data", {1, 2}}});
  EXPECT_EQ(error_text(binary), "Connection not found");

  // Closing an unknown id counts as success with a null result and emits nothing, so the page may
  // close the same id twice.
  auto close = bridge.call("ws_close", Json{{"id", "x"}});
  ASSERT_TRUE(close.ok());
  EXPECT_TRUE(close->is_null());
  EXPECT_TRUE(bridge.events().empty());

  // The id list names what is present, in map order, quoted and escaped.
  bridge.connect("main", server.url());
  // The quote in this id shows that the list escapes its entries, and "b" sorts before "main"
  // although it was connected later. Asking for "Main" below shows that ids are case-sensitive.
  bridge.connect("b\"q", server.url());
  send = bridge.call("ws_send", Json{{"id", "Main"}, {"message", "hi"}});
  EXPECT_EQ(error_text(send), R"(Connection not found. ID: Main, Available: ["b\"q", "main"])");
  binary = bridge.call("ws_send_binary", Json{{"id", "Main"}, {"data", Json::array()}});
  EXPECT_EQ(error_text(binary), "Connection not found");
}

TEST(BridgeCommands, MissingArgumentsAreRejectedAndLeaveTheRegistryUnchanged) {
  TestServer server({});
  BridgeHarness bridge;
  bridge.connect("main", server.url());
  ASSERT_TRUE(server.wait_for_sessions(1));

  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The first four cases leave out the id. The last names a live connection but holds 300, which
  // does not fit in a byte, so the whole frame must be refused.
  const Case cases[] = {
      {"ws_connect", Json{{"url", server.url()}},
       "invalid args `id` for command `ws_connect`: missing field `id`"},
      {"ws_send", Json{{"message", "x"}},
       "invalid args `id` for command `ws_send`: missing field `id`"},
      {"ws_send_binary", Json{{"data", {1}}},
       "invalid args `id` for command `ws_send_binary`: missing field `id`"},
      {"ws_close", Json::object(), "invalid args `id` for command `ws_close`: missing field `id`"},
      {"ws_send_binary", Json{{"id", "main"}, {"data", {300}}},
       "invalid args `data` for command `ws_send_binary`: invalid value: integer `300`, expected "
       "an integer 0 to 255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(bridge.call(c.command, c.args)), c.error);
  }
  EXPECT_EQ(bridge.registered_ids(), (std::vector<std::string>{"main"}));
  // Still 1, the number after the single good connect: a ws_connect refused for its arguments
  // takes no generation.
  EXPECT_EQ(bridge.next_generation(), 1u);
  EXPECT_TRUE(server.received(0).empty());
}

TEST(BridgeFrames, PingIsAnsweredWithItsPayloadAfterCommandsAlreadyQueued) {
  TestServer server({.start_paused = true});
  BridgeHarness bridge;
  const auto g = bridge.connect("main", server.url());
  auto session = server.session(0);

  // The server reads nothing yet, so the big frame fills the socket and the texts wait behind it.
  const std::size_t big = 24 << 20;
  // The reply is ok although the server is not reading: it confirms that the frame was queued, not
  // that it was written.
  ASSERT_TRUE(
      bridge.call("ws_send_binary", Json{{"id", "main"}, {"data", as_binary(pattern(big))}}).ok());
  ASSERT_TRUE(bridge.call("ws_send", Json{{"id", "main"}, {"message", "first"}}).ok());
  ASSERT_TRUE(bridge.call("ws_send", Json{{"id", "main"}, {"message", "second"}}).ok());
  session->send_ping("P-123");
  // The server may read again only after the bridge has seen the ping. Otherwise the queue could
  // drain first, and the order of the pong and the texts would prove nothing.
  ASSERT_TRUE(bridge.wait_line("[WS Read] Received ping, sending pong"));
  session->resume_reading();

  // Gives the index of the first match at or after from, or frames.size() if there is none.
  // Starting at "second" keeps a pong that arrived earlier from satisfying the wait below.
  auto index_of = [](const std::vector<ReceivedFrame>& frames, Kind kind, const std::string& data,
                     std::size_t from = 0) {
    for (std::size_t i = from; i < frames.size(); ++i) {
      if (frames[i].kind == kind && frames[i].data == data) return i;
    }
    return frames.size();
  };
  ASSERT_TRUE(server.wait_received(0, [&](const auto& frames) {
    const auto second = index_of(frames, Kind::text, "second");
    return second < frames.size() && index_of(frames, Kind::pong, "P-123", second) < frames.size();
  }));
  const auto frames = server.received(0);
  // At least four, not exactly: the binary, two texts and a pong. Further pongs are accepted as
  // long as they carry the ping's payload.
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].kind, Kind::binary);
  EXPECT_EQ(frames[0].data.size(), big);
  EXPECT_LT(index_of(frames, Kind::text, "first"), index_of(frames, Kind::text, "second"));
  for (const auto& frame : frames) {
    if (frame.kind == Kind::pong) {
      EXPECT_EQ(frame.data, "P-123");
    }
  }
  EXPECT_TRUE(bridge.has_line("[WS Write] Sending pong response"));
  EXPECT_TRUE(bridge.has_line("[WS Write] Sending binary: " + std::to_string(big) + " bytes"));
  // The ping itself is not reported to the page, so the open event is still the only one.
  EXPECT_EQ(names(bridge.events_for("main")), (std::vector<std::string>{"ws-open-main"}));
  (void)g;
}

TEST(BridgeFrames, BinaryAndTextFramesArriveWithExactContentBothWays) {
  TestServer server({});
  BridgeHarness bridge;
  const auto g = bridge.connect("main", server.url());
  auto session = server.session(0);

  // The sizes sit on both sides of the points where a WebSocket frame changes its length encoding:
  // 125 is the last to fit the short form and 65535 the last to fit 16 bits.
  const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 512 * 1024};
  for (auto size : sizes) session->send_binary(pattern(size));
  session->send_text("");
  session->send_text("h\xC3\xA9llo");
  // Seven binaries and two texts make 9; the open event comes on top, so 10 events are awaited.
  // Index 0 is the open, 1 to 7 the binaries, 8 the empty text and 9 the accented one.
  const std::size_t expected = std::size(sizes) + 2;
  ASSERT_TRUE(
      bridge.wait_events([&](const auto& events) { return events.size() >= expected + 1; }));
  const auto events = bridge.events_for("main");
  ASSERT_EQ(events.size(), expected + 1);
  EXPECT_EQ(events[0].name, "ws-open-main");
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto& event = events[i + 1];
    EXPECT_EQ(event.name, "ws-binary-main");
    ASSERT_TRUE(event.payload.is_array() && event.payload.size() == 2);
    EXPECT_EQ(event.payload[0], Json(g));
    ASSERT_TRUE(event.payload[1].is_binary());
    const auto& bytes = event.payload[1].get_binary();
    EXPECT_EQ(bytes.size(), sizes[i]);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), pattern(sizes[i]));
  }
  EXPECT_EQ(events[expected - 1].payload, gen_and(g, ""));
  EXPECT_EQ(events[expected].payload, gen_and(g, "h\xC3\xA9llo"));
  EXPECT_TRUE(bridge.has_line("[WS Read] Received binary (524288 bytes) gen=" + std::to_string(g)));
  // The count in this line is in bytes: the accented letter takes two, so the five-letter word
  // gives 6.
  EXPECT_TRUE(bridge.has_line("[WS Read] Received text (6 chars) gen=" + std::to_string(g)));

  // Page to server: number arrays and binary values alike, empty frames included.
  const Json data_args[] = {Json{1, 2, 255}, Json::array(), as_binary(""),
                            as_binary(pattern(512 * 1024))};
  for (const auto& data : data_args) {
    auto reply = bridge.call("ws_send_binary", Json{{"id", "main"}, {"data", data}});
    ASSERT_TRUE(reply.ok()) << error_text(reply);
    EXPECT_TRUE(reply->is_null());
  }
  ASSERT_TRUE(bridge.call("ws_send", Json{{"id", "main"}, {"message", ""}}).ok());
  // Four binary frames and one empty text. Empty frames must arrive as frames of their own, or the
  // count would stay below 5.
  ASSERT_TRUE(server.wait_received(0, [](const auto& frames) { return frames.size() >= 5; }));
  const auto frames = server.received(0);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].data, std::string("\x01\x02\xFF"));
  EXPECT_EQ(frames[1].data, "");
  EXPECT_EQ(frames[2].data, "");
  EXPECT_EQ(frames[3].data, pattern(512 * 1024));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i].kind, Kind::binary);
  EXPECT_EQ(frames[4].kind, Kind::text);
  EXPECT_EQ(frames[4].data, "");
}

TEST(BridgeFrames, QueuedTextsAreWrittenInOrderWithA80BytePreviewInTheLog) {
  TestServer server({});
  BridgeHarness bridge;
  const auto g = bridge.connect("main", server.url());
  ASSERT_TRUE(server.wait_for_sessions(1));

  const std::string a79(79, 'a');
  // The text is 79 + 2 + 4 = 85 bytes. A cut at byte 80 would split the two-byte letter, so the
  // preview is expected to stop after the 79 letters before it.
  const std::string long_text = a79 + "\xC3\xA9" + "tail";  // é spans bytes 80 and 81
  ASSERT_TRUE(bridge.call("ws_send", Json{{"id", "main"}, {"message", long_text}}).ok());
  const int count = 100;
  for (int i = 0; i < count; ++i) {
    auto reply = bridge.call("ws_send", Json{{"id", "main"}, {"message", std::to_string(i)}});
    ASSERT_TRUE(reply.ok()) << error_text(reply);
  }
  ASSERT_TRUE(server.wait_received(
      0, [&](const auto& frames) { return frames.size() >= static_cast<std::size_t>(count + 1); }));
  const auto frames = server.received(0);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(count + 1));
  EXPECT_EQ(frames[0].data, long_text);
  for (int i = 0; i < count; ++i) EXPECT_EQ(frames[i + 1].data, std::to_string(i));

  EXPECT_TRUE(bridge.has_line("[ws_send] Found connection gen=" + std::to_string(g) +
                              ", sending 85 chars"));
  EXPECT_TRUE(bridge.has_line("[WS Write] Sending text (85 chars): " + a79 + "..."));
  // The dots follow the preview even when nothing was cut off.
  EXPECT_TRUE(bridge.has_line("[WS Write] Sending text (2 chars): 99..."));
  EXPECT_TRUE(bridge.has_line("[WS Write] Send completed successfully"));
  EXPECT_TRUE(bridge.has_line("[WS Write] Task started for connection id=main gen=0"));
  EXPECT_TRUE(bridge.has_line("[WS Read] Task started for connection id=main gen=0"));
}

TEST(BridgeFrames, SendsMadeBackToBackWithoutWaitingLeaveInTheOrderTheyWereMade) {
  TestServer server({});
  BridgeHarness bridge;
  bridge.connect("main", server.url());
  ASSERT_TRUE(server.wait_for_sessions(1));

  // A LOGIN followed at once by the message that relies on it, many times over, texts and
  // binary frames interleaved, none waiting for the previous reply.
  const int count = 300;
  // Every third request is a binary frame of one byte, the others are the number as text. Request
  // 299 is binary and carries 299 % 256 = 43.
  std::vector<std::pair<std::string, Json>> requests;
  for (int i = 0; i < count; ++i) {
    if (i % 3 == 2) {
      requests.emplace_back(
          "ws_send_binary",
          Json{{"id", "main"}, {"data", binary_json(Bytes{std::uint8_t(i % 256)})}});
    } else {
      requests.emplace_back("ws_send", Json{{"id", "main"}, {"message", std::to_string(i)}});
    }
  }
  // The harness pool has two threads, so sends could overtake each other if dispatching did not
  // keep their order. Mixing the kinds shows that texts and binaries share one order.
  for (const auto& reply : bridge.call_all(requests)) ASSERT_TRUE(reply.ok()) << error_text(reply);

  ASSERT_TRUE(server.wait_received(
      0, [&](const auto& frames) { return frames.size() >= static_cast<std::size_t>(count); }));
  const auto frames = server.received(0);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string expected =
        i % 3 == 2 ? std::string(1, static_cast<char>(i % 256)) : std::to_string(i);
    ASSERT_EQ(frames[i].data, expected) << "frame " << i;
  }
}

TEST(BridgeLifecycle, ServerCloseGivesExactlyOneCloseEventAndTheNextWriteEndsTheWriter) {
  TestServer server({});
  BridgeHarness bridge;
  const auto g = bridge.connect("main", server.url());
  server.session(0)->close(4000, "bye");

  // Past this line the reader can add no more events, so the exact comparison below also rules out
  // a second close.
  ASSERT_TRUE(bridge.wait_line(reader_end("main", g)));
  const auto events = bridge.events_for("main");
  ASSERT_EQ(names(events), (std::vector<std::string>{"ws-open-main", "ws-close-main"}));
  EXPECT_EQ(events[1].payload, Json(g));
  EXPECT_TRUE(bridge.has_line("[WS Read] Received close frame gen=0: code 4000, reason \"bye\""));

  // The entry outlives the reader: the send is queued, its write fails and the writer cleans up.
  EXPECT_EQ(bridge.registered_ids(), (std::vector<std::string>{"main"}));
  auto sent = bridge.call("ws_send", Json{{"id", "main"}, {"message", "too late"}});
  // The send still succeeds because it only queues the text. The failure comes later, in the
  // writer, and ends it.
  EXPECT_TRUE(sent.ok()) << error_text(sent);
  ASSERT_TRUE(bridge.wait_line("[WS Write] Task ending, removing OUR connection id=main gen=0"));
  bool send_failed_logged = false;
  // The reason in the middle comes from the system or a library, so only the text around it and
  // the level are checked.
  for (const auto& line : bridge.lines()) {
    if (line.text.starts_with("[WS Write] Send failed: ") &&
        line.text.ends_with(" - breaking loop") && line.level == log::Level::error) {
      send_failed_logged = true;
    }
  }
  EXPECT_TRUE(send_failed_logged);
  EXPECT_EQ(error_text(bridge.call("ws_send", Json{{"id", "main"}, {"message", "x"}})),
            "Connection not found. ID: main, Available: []");
  // The writer's end adds no event, so the page is not told twice about the same close.
  EXPECT_EQ(names(bridge.events_for("main")),
            (std::vector<std::string>{"ws-open-main", "ws-close-main"}));
}

TEST(BridgeLifecycle, ResetGivesErrorThenCloseWithOneGenerationAndNothingAfter) {
  TestServer server({});
  BridgeHarness bridge;
  bridge.connect("other", server.url());
  const auto g = bridge.connect("main", server.url());
  // Session 1 is "main", as "other" connected first; for the same reason its generation is 1 in
  // the log line below.
  server.session(1)->reset();

  ASSERT_TRUE(bridge.wait_line(reader_end("main", g)));
  const auto events = bridge.events_for("main");
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"ws-open-main", "ws-error-main", "ws-close-main"}));
  ASSERT_TRUE(events[1].payload.is_array() && events[1].payload.size() == 2);
  EXPECT_EQ(events[1].payload[0], Json(g));
  // The wording depends on the platform, so it is only required to be non-empty and to be the same
  // in the event and the log.
  const std::string description = events[1].payload[1].get<std::string>();
  EXPECT_FALSE(description.empty());
  EXPECT_EQ(events[2].payload, Json(g));
  EXPECT_TRUE(bridge.has_line("[WS Read] Error gen=1: " + description +
                              " - emitting ws-error and ws-close"));
  // The other connection is unaffected.
  EXPECT_EQ(names(bridge.events_for("other")), (std::vector<std::string>{"ws-open-other"}));
}

// A server that dies ends its streams without a close frame: the page is told the connection
// closed, as by a close frame, so that it connects again.
TEST(BridgeLifecycle, StreamEndingWithoutCloseFrameGivesOneCloseEvent) {
  TestServer server({});
  BridgeHarness bridge;
  const auto g = bridge.connect("main", server.url());
  // Unlike a reset, this must not produce an error event. The entry stays registered, since the
  // reader's end alone does not remove it.
  server.session(0)->end_stream();

  ASSERT_TRUE(bridge.wait_line(reader_end("main", g)));
  const auto events = bridge.events_for("main");
  ASSERT_EQ(names(events), (std::vector<std::string>{"ws-open-main", "ws-close-main"}));
  EXPECT_EQ(events[1].payload, Json(g));
  EXPECT_TRUE(bridge.has_line("[WS Read] Stream ended without a close frame gen=0"));
  EXPECT_EQ(bridge.registered_ids(), (std::vector<std::string>{"main"}));
}

TEST(BridgeLifecycle, AfterCloseAndTheWriterEndingSendFindsNoConnection) {
  TestServer server({});
  BridgeHarness bridge;
  const auto g = bridge.connect("main", server.url());
  ASSERT_TRUE(server.wait_for_sessions(1));

  auto closed = bridge.call("ws_close", Json{{"id", "main"}});
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(closed->is_null());
  EXPECT_TRUE(server.wait_received(0, [](const auto& frames) {
    return frames.size() == 1 && frames[0].kind == Kind::close && frames[0].data == "1000";
  }));
  // The reply to ws_close may come before the writer has finished, so the entry is sure to be gone
  // only after this line.
  ASSERT_TRUE(bridge.wait_line("[WS Write] Task ending, removing OUR connection id=main gen=0"));
  EXPECT_TRUE(bridge.has_line("[WS Write] Close command received gen=0 - breaking loop"));
  EXPECT_EQ(error_text(bridge.call("ws_send", Json{{"id", "main"}, {"message", "x"}})),
            "Connection not found. ID: main, Available: []");
  EXPECT_EQ(error_text(bridge.call("ws_send_binary", Json{{"id", "main"}, {"data", {1}}})),
            "Connection not found");

  // The server's answering close frame reaches the page as the connection's close.
  ASSERT_TRUE(bridge.wait_line(reader_end("main", g)));
  const auto events = bridge.events_for("main");
  ASSERT_EQ(names(events), (std::vector<std::string>{"ws-open-main", "ws-close-main"}));
  EXPECT_EQ(events[1].payload, Json(g));
}

// Holds the certificates shared by the TLS tests: made once before the first of them and deleted
// after the last.
class BridgeTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates(TestCertificates::make());
    // Read by OpenSSL whenever a client context loads the default trust store.
    ::setenv("SSL_CERT_FILE", certificates_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The directory is read from the object, so the files are removed before the object is
    // deleted.
    std::system(("rm -rf '" + certificates_->directory + "'").c_str());
    delete certificates_;
    certificates_ = nullptr;
  }
  static TestCertificates* certificates_;
};
TestCertificates* BridgeTls::certificates_ = nullptr;

TEST_F(BridgeTls, CertificateForAnotherHostIsRefused) {
  TestServer server({.certificate_file = certificates_->other_host_cert,
                     .key_file = certificates_->other_host_key});
  BridgeHarness bridge;
  auto reply =
      bridge.call("ws_connect", Json{{"id", "main"}, {"url", server.url("localhost", "/")}});
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().text.starts_with("WebSocket connect failed: ")) << reply.error().text;
  // This phrase comes from OpenSSL and shows that verification failed, not the connection itself.
  // It is searched for because the text around it may vary.
  EXPECT_NE(reply.error().text.find("certificate verify failed"), std::string::npos)
      << reply.error().text;
  EXPECT_TRUE(bridge.events().empty());
  // A failed TLS handshake takes no generation, just like the failures over plain connections.
  EXPECT_EQ(bridge.next_generation(), 0u);
}

TEST_F(BridgeTls, TrustedCertificateConnectsAndCarriesFrames) {
  TestServer server({.certificate_file = certificates_->localhost_cert,
                     .key_file = certificates_->localhost_key,
                     .echo = true});
  BridgeHarness bridge;
  // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string id = host == "localhost" ? "by-name" : "by-address";
    const auto g = bridge.connect(id, server.url(host, "/signal?x=1"));
    ASSERT_TRUE(bridge.call("ws_send", Json{{"id", id}, {"message", "over tls"}}).ok());
    // 70000 bytes need the longest length form and, as a TLS record holds at most 16384 bytes of
    // content, span at least five records.
    ASSERT_TRUE(
        bridge.call("ws_send_binary", Json{{"id", id}, {"data", as_binary(pattern(70000))}}).ok());
    // The server echoes both frames: the text comes back as a message event and the bytes as a
    // binary event, each with the generation of this pass.
    EXPECT_TRUE(bridge.wait_event("ws-message-" + id, gen_and(g, "over tls")));
    EXPECT_TRUE(bridge.wait_event("ws-binary-" + id, gen_and(g, as_binary(pattern(70000)))));
    ASSERT_TRUE(bridge.call("ws_close", Json{{"id", id}}).ok());
    EXPECT_TRUE(bridge.wait_event("ws-close-" + id, Json(g)));
  }
}

}  // namespace
}  // namespace skiffly::bridge::testing
