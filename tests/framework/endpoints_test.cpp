// The user's settings file for the signalling server and the share page's origin: what is
// taken, what is refused and with which text, and what the page and its policy receive.
#include "framework/endpoints.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skiffly {
namespace {

// What stays in force where the file names nothing. The empty third value means no STUN server is
// named, and the wait is left at the default of its type.
const Endpoints kBuilt{"ws://127.0.0.1:8787", "http://127.0.0.1:8787", ""};

TEST(UserSettings, the_file_is_taken_or_refused_with_a_clear_text) {
  struct settings_case {
    std::string text;
    std::string error;  // empty when the file is valid
    // A row that gives this must spell out the unchanged addresses as well, because it replaces
    // the built ones as a whole and does not merge with them.
    Endpoints expected = kBuilt;
  };
  // The 71680 spaces are not valid JSON either, so their error shows that size is checked before
  // parsing. A STUN server given as HOST:PORT gains the prefix `stun:`, and a `stun:` URL without
  // a port gains 3478, but a bare host without a port is refused. Port 70000 lies above 65535, the
  // highest there is. For the wait, 0 and 86401 lie just outside the allowed range, 1.5 is not
  // whole, and "600" is a string.
  const std::vector<settings_case> cases = {
      {"{}", ""},
      {R"({"signallingUrl": "wss://signal.home.test:8443/ws"})",
       "",
       {"wss://signal.home.test:8443/ws", "http://127.0.0.1:8787"}},
      {R"({"sharePageOrigin": "https://files.home.test/"})",
       "",
       {"ws://127.0.0.1:8787", "https://files.home.test"}},
      {R"({"signallingUrl": "ws://[::1]:9000", "sharePageOrigin": "http://[::1]:9000"})",
       "",
       {"ws://[::1]:9000", "http://[::1]:9000"}},
      {"not json", "settings file is not valid JSON"},
      {"[1, 2]", "settings file must hold a JSON object"},
      {R"({"signallingUrl": 8787})", "settings file: `signallingUrl` must be a string"},
      {R"({"stunHosts": []})", "settings file: unknown setting `stunHosts`"},
      {R"({"signallingUrl": "https://signal.home.test"})",
       "settings file: signalling URL `https://signal.home.test` must start with ws:// or wss://"},
      {R"({"signallingUrl": "ws://user:pw@signal.home.test"})",
       "settings file: signalling URL `ws://user:pw@signal.home.test` must not hold credentials "
       "or a fragment"},
      {R"({"signallingUrl": "ws:///path"})",
       "settings file: signalling URL `ws:///path` has no host"},
      {R"({"signallingUrl": "ws://a b"})", "settings file: signalling URL `ws://a b` is not a URL"},
      {R"({"sharePageOrigin": "ftp://files.home.test"})",
       "settings file: share page origin `ftp://files.home.test` must start with http:// or "
       "https://"},
      {R"({"sharePageOrigin": "https://files.home.test/quick"})",
       "settings file: share page origin `https://files.home.test/quick` must be a scheme, host "
       "and port only"},
      {R"({"sharePageOrigin": "https://files.home.test?x=1"})",
       "settings file: share page origin `https://files.home.test?x=1` must be a scheme, host and "
       "port only"},
      {std::string(70 * 1024, ' '), "settings file is too large"},
      {R"({"stunServer": "198.51.100.1:3478"})",
       "",
       {"ws://127.0.0.1:8787", "http://127.0.0.1:8787", "stun:198.51.100.1:3478"}},
      {R"({"stunServer": "stun:stun.home.test"})",
       "",
       {"ws://127.0.0.1:8787", "http://127.0.0.1:8787", "stun:stun.home.test:3478"}},
      {R"({"stunServer": "stun:[2001:db8::1]:5349"})",
       "",
       {"ws://127.0.0.1:8787", "http://127.0.0.1:8787", "stun:[2001:db8::1]:5349"}},
      {R"({"stunServer": "stun.home.test"})",
       "settings file: STUN server `stun.home.test` must be HOST:PORT or a stun: URL (stun:HOST "
       "or stun:HOST:PORT)"},
      {R"({"stunServer": "turn:stun.home.test:3478"})",
       "settings file: STUN server `turn:stun.home.test:3478` must be HOST:PORT or a stun: URL "
       "(stun:HOST or stun:HOST:PORT)"},
      {R"({"stunServer": "stun:stun.home.test:70000"})",
       "settings file: STUN server `stun:stun.home.test:70000` must be HOST:PORT or a stun: URL "
       "(stun:HOST or stun:HOST:PORT)"},
      {R"({"stunServer": "stun:a/b:3478"})",
       "settings file: STUN server `stun:a/b:3478` must be HOST:PORT or a stun: URL (stun:HOST "
       "or stun:HOST:PORT)"},
      {R"({"resumeWaitSeconds": 90})",
       "",
       {"ws://127.0.0.1:8787", "http://127.0.0.1:8787", "", 90}},
      {R"({"resumeWaitSeconds": 0})",
       "settings file: `resumeWaitSeconds` must be a whole number from 1 to 86400"},
      {R"({"resumeWaitSeconds": 86401})",
       "settings file: `resumeWaitSeconds` must be a whole number from 1 to 86400"},
      {R"({"resumeWaitSeconds": 1.5})",
       "settings file: `resumeWaitSeconds` must be a whole number from 1 to 86400"},
      {R"({"resumeWaitSeconds": "600"})",
       "settings file: `resumeWaitSeconds` must be a whole number from 1 to 86400"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, so that a failure in the row of 70 KiB does not flood the output.
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto parsed = parse_user_settings(c.text, kBuilt);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().text;
    // The fields are compared one by one, so a field added to `Endpoints` goes unchecked until it
    // gets a line here.
    EXPECT_EQ(parsed->signalling_url, c.expected.signalling_url);
    EXPECT_EQ(parsed->share_page_origin, c.expected.share_page_origin);
    EXPECT_EQ(parsed->stun_server, c.expected.stun_server);
    EXPECT_EQ(parsed->resume_wait_seconds, c.expected.resume_wait_seconds);
  }
}

TEST(UserSettings, a_missing_file_keeps_the_built_addresses_and_a_present_one_is_read) {
  // The process id keeps test programs that run at the same time out of each other's folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("skiffly-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "settings.json";
  // Has to come before the first write, while the file does not exist. Its absence is a success
  // and not an error.
  auto missing = load_user_settings(file, kBuilt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->signalling_url, kBuilt.signalling_url);
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // next line loads it.
  std::ofstream(file) << R"({"signallingUrl": "ws://127.0.0.1:47400"})";
  auto read = load_user_settings(file, kBuilt);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->signalling_url, "ws://127.0.0.1:47400");
  std::ofstream(file) << "{";
  auto broken = load_user_settings(file, kBuilt);
  ASSERT_FALSE(broken);
  // Loading puts the file's path in front of the parser's text, so the user learns which file to
  // mend.
  EXPECT_EQ(broken.error().text, file.string() + ": settings file is not valid JSON");
  std::filesystem::remove_all(dir);
}

TEST(UserSettings, the_settings_path_follows_xdg_config_home_then_home) {
  // Copied into strings, because the pointer from `getenv` may no longer hold the old value once
  // `setenv` has run.
  const std::string saved_config = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/config", 1);
  // An EXPECT and not an ASSERT, so that a failure does not skip the lines at the end that put the
  // environment back.
  EXPECT_EQ(user_settings_path(), std::filesystem::path("/tmp/config/skiffly/settings.json"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(user_settings_path(),
            std::filesystem::path("/home/someone/.config/skiffly/settings.json"));
  ::setenv("HOME", saved_home.c_str(), 1);
  // An empty copy stands for a variable that was not set, so it is removed again and not left
  // behind as an empty one.
  if (saved_config.empty())
    ::unsetenv("XDG_CONFIG_HOME");
  else
    ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
}

TEST(UserSettings, the_page_gets_the_addresses_as_data_and_the_policy_the_server_origin) {
  // The address holds "</script>" because the result is placed in a script on the page. Copied as
  // it stands, it would close that element early and the rest would be read as markup.
  const Endpoints endpoints{"wss://signal.home.test:8443/ws?</script>", "https://files.home.test"};
  const std::string script = endpoints_page_script(endpoints);
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  // The other address comes through unchanged, as plain JSON without spaces.
  EXPECT_NE(script.find(R"("sharePageOrigin":"https://files.home.test")"), std::string::npos);
  // A policy source is scheme, host and port, so the path and the query are dropped. The port
  // stays, since a source without one would stand for the default port only.
  EXPECT_EQ(signalling_source({"wss://signal.home.test:8443/ws?a=1", ""}),
            "wss://signal.home.test:8443");
  EXPECT_EQ(signalling_source(kBuilt), "ws://127.0.0.1:8787");
  // A named STUN server reaches the page; none named leaves the page its built ones.
  EXPECT_EQ(script.find("stunServer"), std::string::npos);
  // The key is left out altogether when no server is named. An empty value could be taken by the
  // page for a setting.
  const std::string with_stun =
      endpoints_page_script({"ws://127.0.0.1:8787", "http://127.0.0.1:8787", "stun:10.0.0.1:3478"});
  EXPECT_NE(with_stun.find(R"("stunServer":"stun:10.0.0.1:3478")"), std::string::npos);
  // The wait for a returning recipient reaches the page only when the file sets it.
  EXPECT_EQ(script.find("resumeWaitSeconds"), std::string::npos);
  const std::string with_wait =
      endpoints_page_script({"ws://127.0.0.1:8787", "http://127.0.0.1:8787", "", 45});
  EXPECT_NE(with_wait.find(R"("resumeWaitSeconds":45)"), std::string::npos);
}

}  // namespace
}  // namespace skiffly
