// The command line of skiffly-server.
#include "options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skiffly::server {
namespace {

// Passes argument lists to parse_options and checks either the options it returns or the error it
// gives, without starting a server. The result holds one or the other, so each test asserts which
// before reading it. Error texts are compared in full, so rewording one in the parser means
// changing its row here, while the help text is only searched for fragments.
TEST(ServerOptions, the_command_line_is_read_or_refused_with_a_clear_text) {
  struct option_case {
    std::vector<std::string> args;
    std::string error;  // empty when the arguments are valid
    // These defaults are what the parser must yield without --listen, so valid rows about other
    // options can leave them out. Rows that expect an error never compare them.
    std::string address = "127.0.0.1";
    unsigned short port = 8787;
  };
  // An IPv6 address needs brackets to set its colons apart from the port, and they are gone from
  // the parsed address: [::1]:8080 gives ::1 and 8080. Port 99999 is refused because ports end at
  // 65535. The URLs with a quote and a script tag matter because the server writes these values
  // into an attribute of the page.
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
      {{"--relay-window", "0"}, "--relay-window `0`: expected a number from 1 to 4096"},
      {{"--relay-memory", "12X"}, "--relay-memory `12X`: expected a size from 1M to 65536M"},
      {{"--write-timeout", "0"},
       "--write-timeout `0`: expected a number of seconds from 1 s to 86400 s"},
      {{"--max-connections"}, "option `--max-connections` needs a value"},
      {{"--signalling-url", "wss://signal.home.test/ws"}, ""},
      {{"--signalling-url", "https://signal.home.test/"},
       "--signalling-url `https://signal.home.test/`: expected a ws:// or wss:// URL"},
      {{"--signalling-url", "ws://user:pw@signal.home.test/"},
       "--signalling-url `ws://user:pw@signal.home.test/`: credentials do not belong in it"},
      {{"--signalling-url", "ws:///path"}, "--signalling-url `ws:///path`: no host"},
      {{"--signalling-url", "ws://a.test/\"><script>"},
       "--signalling-url `ws://a.test/\"><script>`: not a URL"},
      {{"--stun-url", "stun:198.51.100.1:3478"}, ""},
      {{"--cluster", "nats://127.0.0.1:4222"}, ""},
      {{"--cluster", "127.0.0.1:4222"}, "--cluster `127.0.0.1:4222`: expected nats://HOST:PORT"},
      {{"--stun-url", "stun:a.test/\"><script>"},
       "--stun-url: STUN server `stun:a.test/\"><script>` must be HOST:PORT or a stun: URL "
       "(stun:HOST or stun:HOST:PORT)"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_options(c.args);
    // The row without arguments has no first element, and calling front on an empty vector is
    // undefined. Several rows share an option name, so the trace narrows a failure down to the
    // option, not always to the row.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so later rows do not run; it also keeps error()
      // from being read on a successful result.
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
  // Nothing here creates /tmp/page, so parsing must succeed without the directory; server::start
  // is what refuses a missing one.
  EXPECT_EQ(page->share_page, std::filesystem::path("/tmp/page"));
  EXPECT_EQ(page->limits.relay_window, 32);
  // Must stay unset when not given, which is distinct from holding some default URL.
  EXPECT_FALSE(page->signalling_url);
  const auto named = parse_options({"--signalling-url", "ws://127.0.0.1:9000/"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->signalling_url, "ws://127.0.0.1:9000/");
  EXPECT_FALSE(named->stun_url);
  const auto stun = parse_options({"--stun-url", "198.51.100.1:3478"});
  ASSERT_TRUE(stun);
  // A bare HOST:PORT is accepted too and stored with the stun: prefix, so both spellings end up as
  // the same value.
  EXPECT_EQ(stun->stun_url, "stun:198.51.100.1:3478");
}

TEST(ServerOptions, every_limit_can_be_set_and_is_documented_with_its_default) {
  // Within the counts, the sizes and the timeouts no value occurs twice, so an option stored in a
  // neighbouring field of its group shows up as a mismatch.
  const auto parsed = parse_options({"--max-connections",
                                     "10",
                                     "--max-connections-per-address",
                                     "3",
                                     "--calls-per-minute",
                                     "5",
                                     "--calls-per-id",
                                     "4",
                                     "--ids-per-connection",
                                     "6",
                                     "--text-max",
                                     "8K",
                                     "--binary-max",
                                     "2M",
                                     "--read-memory",
                                     "32M",
                                     "--signal-queue",
                                     "128K",
                                     "--signal-memory",
                                     "4M",
                                     "--relay-per-connection",
                                     "8M",
                                     "--relay-memory",
                                     "1G",
                                     "--relay-queue",
                                     "9M",
                                     "--relay-window",
                                     "16",
                                     "--write-timeout",
                                     "5",
                                     "--read-timeout",
                                     "6",
                                     "--idle-timeout",
                                     "7",
                                     "--handshake-timeout",
                                     "8"});
  ASSERT_TRUE(parsed) << parsed.error().text;
  const server_limits& l = parsed->limits;
  EXPECT_EQ(l.max_connections, 10u);
  EXPECT_EQ(l.max_connections_per_address, 3u);
  EXPECT_EQ(l.calls_per_minute, 5u);
  EXPECT_EQ(l.calls_per_id, 4u);
  EXPECT_EQ(l.ids_per_connection, 6u);
  // Suffixes are powers of 1024: 8K is 8192 bytes, 2M is 2097152, and 1G is the same as 1024M.
  EXPECT_EQ(l.text_max, 8u * 1024);
  EXPECT_EQ(l.binary_max, 2u * 1024 * 1024);
  EXPECT_EQ(l.read_memory, 32u * 1024 * 1024);
  EXPECT_EQ(l.signal_queue, 128u * 1024);
  EXPECT_EQ(l.signal_memory, 4u * 1024 * 1024);
  EXPECT_EQ(l.relay_per_connection, 8u * 1024 * 1024);
  EXPECT_EQ(l.relay_memory, 1024u * 1024 * 1024);
  EXPECT_EQ(l.relay_queue, 9u * 1024 * 1024);
  EXPECT_EQ(l.relay_window, 16);
  // The options take seconds, so a count of 5 also pins the unit of the field; in milliseconds it
  // would be 5000.
  EXPECT_EQ(l.write_timeout.count(), 5);
  EXPECT_EQ(l.read_timeout.count(), 6);
  EXPECT_EQ(l.idle_timeout.count(), 7);
  EXPECT_EQ(l.handshake_timeout.count(), 8);

  const std::string help = usage();
  // Each fragment may stand anywhere in the help. The three defaults are written out, so changing
  // one in the server means changing it here, and sizes are expected with the suffix the options
  // accept.
  for (const char* line : {"--max-connections", "(default 1024)", "--relay-memory", "(default 96M)",
                           "--write-timeout", "(default 20 s)"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace skiffly::server
