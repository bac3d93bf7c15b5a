// The command line of skiffly-server.
#include "options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skiffly::server {
namespace {

TEST(ServerOptions, the_command_line_is_read_or_refused_with_a_clear_text) {
  struct option_case {
    std::vector<std::string> args;
    std::string error;  // empty when the arguments are valid
    std::string address = "127.0.0.1";
    unsigned short port = 8787;
  };
  const std::vector<option_case> cases = {
      {{}, ""},
      {{"--listen", "127.0.0.1:9000", "--share-page", "/tmp/page"}, "", "127.0.0.1", 9000},
      {{"--listen", "[::1]:8080"}, "", "::1", 8080},
      {{"--listen", "127.0.0.1"}, "--listen `127.0.0.1`: expected ADDRESS:PORT"},
      {{"--listen", "localhost:80"}, "--listen `localhost:80`: `localhost` is not an IP address"},
      {{"--listen", "127.0.0.1:99999"}, "--listen `127.0.0.1:99999`: `99999` is not a port number"},
      {{"--listen", "127.0.0.1:"}, "--listen `127.0.0.1:`: `` is not a port number"},
      {{"--listen"}, "option `--listen` needs a value"},
      {{"--verbose"}, "unknown option `--verbose`"},
      {{"--relay-window", "0"}, "--relay-window `0`: expected a number of packets from 1 to 4096"},
      {{"--signalling-url", "wss://signal.home.test/ws"}, ""},
      {{"--signalling-url", "https://signal.home.test/"},
       "--signalling-url `https://signal.home.test/`: expected a ws:// or wss:// URL"},
      {{"--signalling-url", "ws://user:pw@signal.home.test/"},
       "--signalling-url `ws://user:pw@signal.home.test/`: credentials do not belong in it"},
      {{"--signalling-url", "ws:///path"}, "--signalling-url `ws:///path`: no host"},
      {{"--signalling-url", "ws://a.test/\"><script>"},
       "--signalling-url `ws://a.test/\"><script>`: not a URL"},
      {{"--stun-url", "stun:198.51.100.1:3478"}, ""},
      {{"--stun-url", "stun:a.test/\"><script>"},
       "--stun-url: STUN server `stun:a.test/\"><script>` must be HOST:PORT or a stun: URL "
       "(stun:HOST or stun:HOST:PORT)"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_options(c.args);
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->listen.address().to_string(), c.address);
    EXPECT_EQ(parsed->listen.port(), c.port);
  }
  const auto page = parse_options({"--share-page", "/tmp/page", "--relay-window", "32"});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->share_page, std::filesystem::path("/tmp/page"));
  EXPECT_EQ(page->limits.relay_window, 32);
  EXPECT_FALSE(page->signalling_url);
  const auto named = parse_options({"--signalling-url", "ws://127.0.0.1:9000/"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->signalling_url, "ws://127.0.0.1:9000/");
  EXPECT_FALSE(named->stun_url);
  const auto stun = parse_options({"--stun-url", "198.51.100.1:3478"});
  ASSERT_TRUE(stun);
  EXPECT_EQ(stun->stun_url, "stun:198.51.100.1:3478");
}

}  // namespace
}  // namespace skiffly::server
