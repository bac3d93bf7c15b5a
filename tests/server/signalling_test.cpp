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
  message.erase("type");
  message.erase("targetId");
  message.erase("newRtcSessionId");
  return message;
}

TEST(Signalling, each_message_type_reaches_its_recipient_raised_by_ten_with_its_keys_intact) {
  const auto server = start_server();
  ws_client listener(server->port());
  ws_client caller(server->port());
  listener.login("LISTEN01");
  listener.login("RELAYN01");
  caller.login("CALLER01");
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
      {"RELAY_REPLY",
       false,
       {{"type", 6}, {"callerId", "RELAYN01"}, {"recipientId", "CALLER01"}, {"success", false}}},
      {"CALL_FAILED", true, {{"type", 7}, {"callerId", "CALLER01"}, {"recipientId", "LISTEN01"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws_client& sender = c.from_caller ? caller : listener;
    ws_client& recipient = c.from_caller ? listener : caller;
    sender.send_json(c.message);
    const Json delivered = recipient.read_json();
    EXPECT_EQ(delivered["type"], c.message["type"].get<int>() + 10);
    EXPECT_EQ(delivered["targetId"], c.message["recipientId"]);
    EXPECT_EQ(without_server_keys(delivered), without_server_keys(c.message));
    if (c.message["type"] == 5) {
      EXPECT_EQ(delivered["newRtcSessionId"].get<std::string>().size(), 8u);
    } else {
      EXPECT_FALSE(delivered.contains("newRtcSessionId"));
    }
  }
}

TEST(Signalling, one_connection_logs_several_ids_in_and_out) {
  const auto server = start_server();
  ws_client listener(server->port());
  ws_client caller(server->port());
  caller.login("CALLER01");
  const std::vector<std::string> ids = {"LISTEN01", "RELAYN01", "RELAYN02"};
  for (const auto& id : ids) listener.login(id);
  listener.sync("LISTEN01");
  for (const auto& id : ids) {
    caller.send_json({{"type", 7}, {"callerId", "CALLER01"}, {"recipientId", id}});
    EXPECT_EQ(listener.read_json()["targetId"], id);
  }
  listener.send_json({{"type", -1}, {"sessionId", "RELAYN01"}});
  listener.sync("LISTEN01");
  caller.send_json({{"type", 7}, {"callerId", "CALLER01"}, {"recipientId", "RELAYN01"}});
  const Json report = caller.read_json();
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["targetId"], "CALLER01");
  caller.send_json({{"type", 7}, {"callerId", "CALLER01"}, {"recipientId", "RELAYN02"}});
  EXPECT_EQ(listener.read_json()["targetId"], "RELAYN02") << "the other ids stay logged in";
}

TEST(Signalling, a_message_for_an_id_nobody_holds_is_answered_with_a_failure_report) {
  const auto server = start_server();
  ws_client caller(server->port());
  caller.login("CALLER01");
  caller.send_text(".");  // the keepalive gets no answer: the report is the first frame back
  caller.send_json({{"type", 1},
                    {"offer", {{"type", "offer"}, {"sdp", "v=0"}}},
                    {"recipientId", "NOBODY01"},
                    {"callerId", "CALLER01"}});
  const Json report = caller.read_json();
  EXPECT_EQ(report["type"], 11);
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["targetId"], "CALLER01");
  EXPECT_EQ(report["msg"], "recipient NOBODY01 is not connected");
}

TEST(Signalling, a_sender_naming_an_id_it_does_not_hold_is_not_forwarded) {
  const auto server = start_server();
  ws_client listener(server->port());
  ws_client impostor(server->port());
  listener.login("LISTEN01");
  impostor.login("IMPOST01");
  listener.sync("LISTEN01");
  impostor.send_json({{"type", 7}, {"callerId", "CALLER01"}, {"recipientId", "LISTEN01"}});
  const Json report = impostor.read_json();
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["msg"], "sender CALLER01 is not logged in on this connection");
  // The listener's first frame is a later, genuine message: the forged one never reached it.
  impostor.send_json({{"type", 7}, {"callerId", "IMPOST01"}, {"recipientId", "LISTEN01"}});
  EXPECT_EQ(listener.read_json()["callerId"], "IMPOST01");
}

TEST(Signalling, refusals_close_the_connection_with_their_reason) {
  const auto server = start_server();
  ws_client holder(server->port());
  holder.login("HELDID01");
  holder.sync("HELDID01");
  struct refusal_case {
    const char* name;
    std::vector<std::string> texts;
    std::string binary;
    websocket::close_code code;
    std::string reason;
  };
  std::vector<std::string> too_many;
  for (int i = 0; i < 65; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "MANY%04d", i);
    too_many.push_back(Json{{"type", 0}, {"id", id}}.dump());
  }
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
  caller.send_json({{"type", 7}, {"callerId", "CALLER01"}, {"recipientId", "HELDID01"}});
  EXPECT_EQ(holder.read_json()["type"], 17);
}

}  // namespace
}  // namespace skiffly::server
