// Signalling through the real server: logins, the forwarding of types 1 to 7, failure reports
// and the refusals that close a connection.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace skiffly::server {
namespace {

using testing::frame;
using testing::start_server;
using testing::ws_client;
namespace websocket = boost::beast::websocket;

// The message as the recipient must see it, minus what the server adds.
Json without_server_keys(Json message) {
  // Both sides of the comparison pass through here. The message as sent still has its own `type`
  // and no `targetId`, and erasing a key that is absent does nothing, so one function serves both.
  message.erase("type");
  message.erase("targetId");
  message.erase("newRtcSessionId");
  return message;
}

// Plays one whole call over two connections, with the cases sharing state: the first opens the
// call, and the relay request yields the id that the reply must name. Reordering or removing a
// case can therefore break the ones after it.
TEST(Signalling,
     each_message_type_of_a_call_reaches_its_recipient_raised_by_ten_with_its_keys_intact) {
  const auto server = start_server();
  ws_client listener(server->port());
  ws_client caller(server->port());
  listener.login("LISTEN01");
  caller.login("CALLER01");
  // A login has no answer, and the two connections are handled independently, so without this wait
  // the caller's offer could reach the server before LISTEN01 is held and be dropped.
  listener.sync("LISTEN01");
  caller.sync("CALLER01");
  const Json offer = {{"type", "offer"}, {"sdp", "v=0\r\n"}};
  const Json candidate = {{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"},
                          {"sdpMid", "0"},
                          {"sdpMLineIndex", 0}};
  struct forwarding_case {
    const char* name;
    bool from_caller;
    Json message;
  };
  // The exchange as the two sessions play it; the relay id is filled in once handed out.
  std::string relay_id;
  // The offer has to come first, since the other types pass only between ids that are in a call.
  // RELAY_REPLY leaves out `callerId`, which is known only after RELAY_REQUEST has been delivered.
  // Its `success` is false because an accepted relay also sends each end a binary budget packet,
  // and the listener's next `read_json` would fail on that.
  const std::vector<forwarding_case> cases = {
      {"OFFER",
       true,
       {{"type", 1}, {"offer", offer}, {"recipientId", "LISTEN01"}, {"callerId", "CALLER01"}}},
      {"ANSWER",
       false,
       {{"type", 2},
        {"sessionId", "LISTEN01"},
        {"answer", {{"type", "answer"}, {"sdp", "v=0\r\n"}}},
        {"recipientId", "CALLER01"},
        {"currentUserCanFallback", true}}},
      {"CANDIDATE from the listener",
       false,
       {{"type", 3},
        {"callerId", "LISTEN01"},
        {"candidate", candidate},
        {"recipientId", "CALLER01"}}},
      {"CANDIDATE from the caller",
       true,
       {{"type", 3},
        {"candidate", candidate},
        {"recipientId", "LISTEN01"},
        {"callerId", "CALLER01"}}},
      {"RELAY_REQUEST", true, {{"type", 5}, {"recipientId", "LISTEN01"}, {"callerId", "CALLER01"}}},
      {"RELAY_REPLY", false, {{"type", 6}, {"recipientId", "CALLER01"}, {"success", false}}},
      {"CALL_FAILED", true, {{"type", 7}, {"callerId", "CALLER01"}, {"recipientId", "LISTEN01"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws_client& sender = c.from_caller ? caller : listener;
    ws_client& recipient = c.from_caller ? listener : caller;
    Json message = c.message;
    // The reply's sender is the relay id itself, so the listener must hold it first or the reply
    // is reported instead of forwarded. No sync is needed: the login and the reply travel on the
    // same connection, in order.
    if (message["type"] == 6) {
      listener.login(relay_id);
      message["callerId"] = relay_id;
    }
    sender.send_json(message);
    const Json delivered = recipient.read_json();
    // An offer sent as 1 arrives as 11, a relay request sent as 5 as 15.
    EXPECT_EQ(delivered["type"], message["type"].get<int>() + 10);
    EXPECT_EQ(delivered["targetId"], message["recipientId"]);
    EXPECT_EQ(without_server_keys(delivered), without_server_keys(message));
    if (message["type"] == 5) {
      // Kept for the RELAY_REPLY case, which comes later in the list.
      relay_id = delivered["newRtcSessionId"].get<std::string>();
      EXPECT_EQ(relay_id.size(), 8u);
    } else {
      EXPECT_FALSE(delivered.contains("newRtcSessionId"));
    }
  }
}

// The ids share one connection, so `targetId` is what tells the listener which of them a message
// was meant for.
TEST(Signalling, one_connection_logs_several_ids_in_and_out) {
  const auto server = start_server();
  ws_client listener(server->port());
  ws_client caller(server->port());
  caller.login("CALLER01");
  const std::vector<std::string> ids = {"LISTEN01", "LISTEN02", "LISTEN03"};
  for (const auto& id : ids) listener.login(id);
  // One sync covers all three logins, because messages of one connection are handled in the order
  // they were sent.
  listener.sync("LISTEN01");
  for (const auto& id : ids) {
    caller.offer("CALLER01", id);
    EXPECT_EQ(listener.read_json()["targetId"], id);
  }
  listener.logout("LISTEN02");
  // The logout is not answered either. This echo shows it has been handled before the caller, on
  // another connection, writes to LISTEN02.
  listener.sync("LISTEN01");
  // The loop's offer already opened a call with LISTEN02, so silence here comes from the logout
  // and not from the lack of a call.
  caller.send_json({{"type", 7}, {"callerId", "CALLER01"}, {"recipientId", "LISTEN02"}});
  EXPECT_TRUE(caller.silent_until_sync("CALLER01")) << "a logged-out id gets nothing";
  caller.send_json({{"type", 7}, {"callerId", "CALLER01"}, {"recipientId", "LISTEN03"}});
  // This being the listener's next frame also proves that the message to LISTEN02 did not slip
  // through to it.
  EXPECT_EQ(listener.read_json()["targetId"], "LISTEN03") << "the other ids stay logged in";
}

// A stranger probing ids gets the same answer, none, from a live id it has no call with as
// from an id nobody holds; the live id's holder sees none of it.
TEST(Signalling, a_stranger_cannot_tell_a_live_id_from_an_unknown_one) {
  const auto server = start_server();
  ws_client listener(server->port());
  ws_client stranger(server->port());
  listener.login("LISTEN01");
  stranger.login("STRANGE1");
  listener.sync("LISTEN01");
  const Json candidate = {{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}};
  // Each probe names STRANGE1, an id the stranger does hold, as its sender; otherwise it would get
  // a failure report instead of silence. Type 1 is left out because an offer needs no earlier
  // call. The loop fills in `recipientId`.
  const std::vector<Json> probes = {
      {{"type", 2}, {"sessionId", "STRANGE1"}, {"answer", {{"sdp", "x"}}}},
      {{"type", 3}, {"callerId", "STRANGE1"}, {"candidate", candidate}},
      {{"type", 5}, {"callerId", "STRANGE1"}},
      {{"type", 6}, {"callerId", "STRANGE1"}, {"success", true}},
      {{"type", 7}, {"callerId", "STRANGE1"}},
  };
  for (const auto& probe : probes) {
    for (const std::string target : {"LISTEN01", "NOBODY01"}) {
      SCOPED_TRACE(probe.dump() + " to " + target);
      Json message = probe;
      message["recipientId"] = target;
      stranger.send_json(message);
      // A failure report would arrive ahead of the sync echo and make this false, so both targets
      // must give exactly the same result: the echo alone.
      EXPECT_TRUE(stranger.silent_until_sync("STRANGE1"));
    }
  }
  // An offer to an unknown id is not answered either (the caller's own limit ends its wait).
  stranger.offer("STRANGE1", "NOBODY01");
  EXPECT_TRUE(stranger.silent_until_sync("STRANGE1"));
  // The listener's first frame is the stranger's offer: none of the probes reached it.
  stranger.offer("STRANGE1", "LISTEN01");
  // Frames arrive in order, so a probe that had been forwarded would be read here in place of the
  // offer.
  const Json offer = listener.read_json();
  EXPECT_EQ(offer["type"], 11);
  EXPECT_EQ(offer["callerId"], "STRANGE1");
}

// Unlike a message without a call, which is dropped in silence, a false sender is answered. The
// report keeps the raised type, 11 for an offer, and adds `success` and `msg`.
TEST(Signalling, a_sender_naming_an_id_it_does_not_hold_is_reported_and_not_forwarded) {
  const auto server = start_server();
  ws_client listener(server->port());
  ws_client impostor(server->port());
  listener.login("LISTEN01");
  impostor.login("IMPOST01");
  listener.sync("LISTEN01");
  impostor.offer("CALLER01", "LISTEN01");
  const Json report = impostor.read_json();
  EXPECT_EQ(report["type"], 11);
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["msg"], "sender CALLER01 is not logged in on this connection");
  // The listener's first frame is a later, genuine message: the forged one never reached it.
  impostor.offer("IMPOST01", "LISTEN01");
  EXPECT_EQ(listener.read_json()["callerId"], "IMPOST01");
}

// Each case sets one limit low and leaves the other out of reach, so the count shows which limit
// acted: 5 callers against 3 calls a minute, then 4 callers against 2 per id.
TEST(Signalling, calls_are_bounded_per_address_and_per_id) {
  struct call_case {
    const char* name;
    std::size_t calls_per_minute;
    std::size_t calls_per_id;
    int callers;           // distinct caller ids, each on its own connection
    int delivered_offers;  // offers that reach the listener
  };
  const std::vector<call_case> cases = {
      {"the address's calls this minute", 3, 32, 5, 3},
      {"the callers one id takes", 1000, 2, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = testing::test_limits();
    limits.calls_per_minute = c.calls_per_minute;
    limits.calls_per_id = c.calls_per_id;
    const auto server = start_server(limits);
    ws_client listener(server->port(), 0, "127.0.0.2");
    listener.login("LISTEN01");
    listener.sync("LISTEN01");
    std::vector<std::unique_ptr<ws_client>> callers;
    for (int i = 0; i < c.callers; ++i) {
      const std::string id = "CALLER0" + std::to_string(i);
      auto& caller = callers.emplace_back(std::make_unique<ws_client>(server->port()));
      caller->login(id);
      caller->offer(id, "LISTEN01");
      caller->offer(id, "LISTEN01");  // a second offer in the same call costs nothing
      // Holds for admitted and refused callers alike, as a refusal is not answered. It also waits
      // until both offers are handled, so callers are counted in loop order and all offers precede
      // the listener's reading.
      EXPECT_TRUE(caller->silent_until_sync(id));
    }
    int delivered = 0;
    // Each admitted caller offered twice, so 3 admitted callers make 6 frames. At the expected
    // count the listener messages itself, and the echo of type 17 ends the loop. A surplus offer
    // would come before that echo and raise the count; a missing one makes `read_json` time out,
    // fail the test and return an empty value, which ends the loop too.
    for (Json next = listener.read_json(); next["type"] == 11; next = listener.read_json()) {
      ++delivered;
      if (delivered == 2 * c.delivered_offers)
        listener.send_json({{"type", 7}, {"callerId", "LISTEN01"}, {"recipientId", "LISTEN01"}});
    }
    EXPECT_EQ(delivered, 2 * c.delivered_offers);
  }
}

// If unknown ids cost nothing, a scanner could tell them from live ones by its remaining calls.
// Three unknown ids use up the limit of 3, so the fourth offer, to a live id, must not arrive.
TEST(Signalling, offers_to_unknown_ids_spend_the_address_calls_like_real_ones) {
  auto limits = testing::test_limits();
  limits.calls_per_minute = 3;
  const auto server = start_server(limits);
  ws_client listener(server->port(), 0, "127.0.0.2");
  ws_client scanner(server->port());
  listener.login("LISTEN01");
  listener.sync("LISTEN01");
  scanner.login("SCANNER1");
  for (const std::string unknown : {"NOBODY01", "NOBODY02", "NOBODY03"}) {
    scanner.offer("SCANNER1", unknown);
  }
  scanner.offer("SCANNER1", "LISTEN01");
  // Must come before the listener's check: it ensures the server has handled all four offers, so
  // the listener's silence means refusal and not delay.
  EXPECT_TRUE(scanner.silent_until_sync("SCANNER1"));
  EXPECT_TRUE(listener.silent_until_sync("LISTEN01")) << "the live id's offer came through";
}

// Each case gets a fresh connection, since a refusal ends it. The clients never log in first, so
// the cases with an unheld sender also show that a malformed message closes the connection before
// the sender is looked up.
TEST(Signalling, refusals_close_the_connection_with_their_reason) {
  const auto server = start_server();
  ws_client holder(server->port());
  holder.login("HELDID01");
  // The last case needs HELDID01 to be held already when its client tries to take it.
  holder.sync("HELDID01");
  struct refusal_case {
    const char* name;
    std::vector<std::string> texts;
    std::string binary;
    websocket::close_code code;
    std::string reason;
  };
  std::vector<std::string> too_many;
  // One more than the 64 ids allowed, MANY0000 to MANY0064. Each is exactly 8 characters, which
  // with the terminator fills `id`, so only the count can be refused.
  for (int i = 0; i < 65; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "MANY%04d", i);
    too_many.push_back(Json{{"type", 0}, {"id", id}}.dump());
  }
  // Inputs sit just past the rule they break. The text is 65537 bytes against 65536, and the
  // binary 1048594 against 1048593, which is 1 MiB of payload plus the 17-byte header. The ids
  // with a newline are still 8 characters long, so they fail for the character and not the length.
  const std::vector<refusal_case> cases = {
      {"oversized text",
       {std::string(64 * 1024 + 1, 'x')},
       "",
       websocket::close_code::too_big,
       "text message larger than 65536 bytes"},
      {"oversized binary",
       {},
       std::string(1024 * 1024 + 18, '\x04'),
       websocket::close_code::too_big,
       "binary message larger than 1048593 bytes"},
      {"text that is not JSON",
       {"{nope"},
       "",
       websocket::close_code::bad_payload,
       "malformed message: not JSON"},
      {"JSON that is not an object",
       {"[0]"},
       "",
       websocket::close_code::bad_payload,
       "malformed message: not a JSON object"},
      {"an unknown type",
       {R"({"type":42})"},
       "",
       websocket::close_code::bad_payload,
       "malformed message: unknown type 42"},
      {"a forwarded message without a recipient",
       {R"({"type":1,"callerId":"CALLER01"})"},
       "",
       websocket::close_code::bad_payload,
       "malformed message: `recipientId` must be a string"},
      {"a short id",
       {R"({"type":0,"id":"short"})"},
       "",
       websocket::close_code::bad_payload,
       "bad id: `id` must be 8 printable ASCII characters"},
      {"an id with a control character",
       {R"({"type":0,"id":"ABCDEFG\n"})"},
       "",
       websocket::close_code::bad_payload,
       "bad id: `id` must be 8 printable ASCII characters"},
      {"a relay packet shorter than its header",
       {},
       std::string("\x04short", 6),
       websocket::close_code::bad_payload,
       "malformed relay packet: 6 bytes, shorter than its 17-byte header"},
      {"a relay packet of another type",
       {},
       testing::relay_packet("HELDID01", "SENDER01", "x").replace(0, 1, "\x0e"),
       websocket::close_code::bad_payload,
       "malformed relay packet: type 14 is not RELAY_DATA"},
      {"a relay packet with a control character in an id",
       {},
       testing::relay_packet("HELDID0\n", "SENDER01", "x"),
       websocket::close_code::bad_payload,
       "bad id: relay packet ids must be 8 printable ASCII characters"},
      {"too many ids", too_many, "", websocket::close_code::policy_error,
       "too many ids on one connection (at most 64)"},
      {"an id held by another connection",
       {R"({"type":0,"id":"HELDID01"})"},
       "",
       websocket::close_code::policy_error,
       "id HELDID01 is held by another connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws_client client(server->port());
    for (const auto& text : c.texts) {
      // The server may close before all texts are written, so a failed write is no failure here;
      // the close frame read below decides.
      if (client.try_send_text(text)) break;
    }
    if (!c.binary.empty()) (void)client.try_send_binary(c.binary);
    const auto reason = client.read_close();
    EXPECT_EQ(reason.code, static_cast<std::uint16_t>(c.code));
    EXPECT_EQ(reason.reason, c.reason);
  }
  // The refusals left the holder's login alone.
  ws_client caller(server->port());
  caller.login("CALLER01");
  caller.offer("CALLER01", "HELDID01");
  // The last case tried to log in HELDID01 from elsewhere, so an offer arriving here shows that
  // the first holder kept it.
  EXPECT_EQ(holder.read_json()["type"], 11);
}

}  // namespace
}  // namespace skiffly::server
