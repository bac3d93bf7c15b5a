/*
 * Checks three pieces of text handling, mostly with tables of input and expected output: the
 * shortened preview of a text message, the JSON-like list of connection ids, and the splitting of
 * a WebSocket URL into the parts needed to connect.
 */
#include <gtest/gtest.h>

#include "bridge/detail/ws_url.hpp"
#include "bridge/page/connection_tasks.hpp"
#include "bridge/ws_state.hpp"

namespace skiffly::bridge {
namespace {

// The limit counts bytes, not characters. A cut inside a UTF-8 sequence moves back to where that
// character starts, so 78 letters, a three-byte character and "x" (82 bytes) give a preview of 78
// bytes.
TEST(TextPreview, KeepsAtMost80BytesWithoutSplittingACharacter) {
  const std::string a79(79, 'a');
  const std::string a80(80, 'a');
  struct Case {
    std::string text;
    std::string preview;
  };
  const Case cases[] = {
      {"", ""},
      {"hi", "hi"},
      {a80, a80},
      {a80 + "b", a80},
      {a79 + "\xC3\xA9" + "tail", a79},                       // é spans bytes 80 and 81
      {a79.substr(1) + "\xE2\x82\xAC" + "x", a79.substr(1)},  // € spans bytes 79 to 81
      {a79 + "\xC3\xA9", a79},  // 81 bytes ending in the split character
      {a80 + "\xC3\xA9", a80},  // the cut falls on a character boundary
      {a79.substr(1) + "\xC3\xA9", a79.substr(1) + "\xC3\xA9"},  // 80 bytes, kept whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_preview(c.text), c.preview) << c.text;
  }
}

TEST(IdList, QuotesAndEscapesIdsInMapOrder) {
  // Each call builds a fresh entry from a new queue's sender; the list depends on the map's keys
  // alone.
  auto entry = [] { return ConnectionEntry{make_command_queue().first, 0}; };
  std::map<std::string, ConnectionEntry, std::less<>> entries;
  EXPECT_EQ(id_list(entries), "[]");
  entries.emplace("main", entry());
  EXPECT_EQ(id_list(entries), R"(["main"])");
  entries.emplace("q\"x", entry());
  entries.emplace("back\\slash", entry());
  entries.emplace("ctl\n", entry());
  // In the raw string, \n is a backslash and an n, the escaped form of the newline in the id. The
  // map sorts by byte, so "back" comes first although "main" was inserted before it.
  EXPECT_EQ(id_list(entries), R"(["back\\slash", "ctl\n", "main", "q\"x"])");
}

TEST(WsUrl, ParsesWsAndWssWithDefaultPortsAndTargets) {
  struct Case {
    std::string url;
    bool secure;
    std::string host;
    bool host_is_name;
    std::string port;
    std::string host_header;
    std::string target;
  };
  const Case cases[] = {
      {"ws://example.com", false, "example.com", true, "80", "example.com", "/"},
      {"wss://example.com", true, "example.com", true, "443", "example.com", "/"},
      {"wss://example.com:8443/path/x?q=1&r=2", true, "example.com", true, "8443",
       "example.com:8443", "/path/x?q=1&r=2"},
      {"ws://127.0.0.1:9000/", false, "127.0.0.1", false, "9000", "127.0.0.1:9000", "/"},
      {"ws://[::1]:9000/s", false, "::1", false, "9000", "[::1]:9000", "/s"},
  };
  for (const auto& c : cases) {
    auto url = detail::parse_ws_url(c.url);
    // Stops the test here on failure, since the lines below read through the result.
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().text;
    EXPECT_EQ(url->secure, c.secure) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->host_is_name, c.host_is_name) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->host_header, c.host_header) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
}

TEST(WsUrl, RejectsMalformedUrlsOtherSchemesAndMissingHosts) {
  struct Case {
    std::string url;
    std::string error_start;
  };
  // The invalid URL cases fix only the start of the message, leaving the detail after the colon
  // open.
  const Case cases[] = {
      {"not a url", "invalid URL `not a url`: "},
      {"", "invalid URL ``: "},
      {"http://example.com/", "unsupported URL scheme `http`: expected ws or wss"},
      {"ftp://example.com/", "unsupported URL scheme `ftp`: expected ws or wss"},
      {"ws:///path", "URL `ws:///path` has no host"},
      {"wss:relative", "URL `wss:relative` has no host"},
  };
  for (const auto& c : cases) {
    auto url = detail::parse_ws_url(c.url);
    ASSERT_FALSE(url.ok()) << c.url;
    EXPECT_TRUE(url.error().text.starts_with(c.error_start)) << url.error().text;
  }
}

}  // namespace
}  // namespace skiffly::bridge
