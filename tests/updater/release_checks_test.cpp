// What the host checks about an update before anything runs as root: the package must be the
// version offered (no old signed package passed off as new), the signature's trusted comment
// must agree with the download, and the release server may neither send too much nor take
// forever.
#include <gtest/gtest.h>

#include "updater/release_fixture.hpp"

namespace skiffly::updater {
namespace {

using namespace testing;

// Adds a recording pkexec that exits with 0 to the release server fixture. An update that passes
// every check therefore installs successfully, and called() shows whether the prompt was ever
// reached.
class ReleaseChecks : public ReleaseServerTest {
 protected:
  // Declared before `pkexec`, whose script is written into this directory during construction.
  TempDir tools;
  StandInTool pkexec{tools.path(), "pkexec", 0};

  UpdaterConfig install_config() {
    auto c = config();
    // The base configuration names a pkexec that does not exist, so tests that may reach the
    // install step swap in the recording one.
    c.install.pkexec = pkexec.program.string();
    return c;
  }

  // Publishes the file as version 1.0.5, runs the check and installs what it found. A failed check
  // throws in checked_update, so the returned Status speaks only of the download and install.
  Status offer_and_install(const std::string& file, const std::string& signature, UpdaterConfig c) {
    offer(file, signature);
    const Updater updater(c);
    return updater.download_and_install(checked_update(updater));
  }
};

TEST_F(ReleaseChecks, PackageThatIsNotTheOfferedReleaseIsRefusedBeforeAnyPrompt) {
  struct Case {
    const char* name;
    std::string deb;
    std::string error;
  };
  TempDir debs;
  // Each package is signed with the configured key, so its signature holds and only the name or
  // version inside the package can cause the refusal. A package newer than the offer is refused
  // too: the version must match, not merely be high enough. The subdirectories keep the builds
  // apart, as make_deb uses fixed file names.
  const Case cases[] = {
      {"an old signed package offered as 1.0.5 (a downgrade)", make_deb(debs / "old", "1.0.3"),
       "the update's package is version 1.0.3, not the offered 1.0.5"},
      {"the running version offered as 1.0.5", make_deb(debs / "same", "1.0.4"),
       "the update's package is version 1.0.4, not the offered 1.0.5"},
      {"a newer package than the one offered", make_deb(debs / "newer", "1.0.6"),
       "the update's package is version 1.0.6, not the offered 1.0.5"},
      {"another package", make_deb(debs / "other", "1.0.5", "other-tool"),
       "the update is the package other-tool, not skiffly-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = offer_and_install(c.deb, key.sign(c.deb), install_config());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, c.error);
    EXPECT_FALSE(pkexec.called());
    // This is the directory the configuration gives for temporary files, so a refused package must
    // leave nothing behind.
    EXPECT_TRUE(fs::is_empty(install_dir.path()));
  }
}

TEST_F(ReleaseChecks, TrustedCommentMustAgreeWithTheDownloadWhereItSpeaksOfIt) {
  const std::string deb = make_deb(dir.path(), "1.0.5");
  struct Case {
    const char* name;
    std::string signature;
    std::string error;  // empty: installed
  };
  // A comment is held only to what it names. With both a file and a version wrong, the file is
  // reported, as the fourth row shows. A comment with neither is accepted, since there is nothing
  // to contradict the download.
  const Case cases[] = {
      {"minisign's default comment naming the download", key.sign(deb), ""},
      {"a comment naming another file", key.sign(deb, false, {}, "skiffly-desktop_1.0.3_amd64.deb"),
       "the update's signature is for the file skiffly-desktop_1.0.3_amd64.deb, not "
       "skiffly-desktop_1.0.5_amd64.deb"},
      {"a comment naming the offered version", key.sign(deb, false, "version:1.0.5"), ""},
      {"a comment naming another version", key.sign(deb, false, "version:1.0.3\tfile:x.deb"),
       "the update's signature is for the file x.deb, not skiffly-desktop_1.0.5_amd64.deb"},
      {"a comment naming only another version", key.sign(deb, false, "version:1.0.3"),
       "the update's signature is for version 1.0.3, not the offered 1.0.5"},
      {"a comment that names neither", key.sign(deb, false, "release of December"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record of a call stays on disk, so a tool shared between rows would still look called
    // after the first successful install.
    TempDir each;
    const StandInTool tool(each.path(), "pkexec", 0);
    auto conf = config();
    conf.install.pkexec = tool.program.string();
    const auto installed = offer_and_install(deb, c.signature, conf);
    if (c.error.empty()) {
      EXPECT_TRUE(installed.ok()) << installed.error().text;
      EXPECT_TRUE(tool.called());
    } else {
      ASSERT_FALSE(installed.ok());
      EXPECT_EQ(installed.error().text, c.error);
      EXPECT_FALSE(tool.called());
    }
  }
}

TEST_F(ReleaseChecks, DownloadLargerThanTheCapIsRefused) {
  const std::string deb = make_deb(dir.path(), "1.0.5");
  auto c = install_config();
  // One byte below the package size is the smallest cap excess that must fail. The second half
  // sets the cap to the exact size, which passes, so the limit is inclusive.
  c.limits.package_bytes = deb.size() - 1;
  const auto installed = offer_and_install(deb, key.sign(deb), c);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text,
            "failed to download the update: request to " + server.url(kPackagePath) +
                " failed: the answer is larger than " + std::to_string(deb.size() - 1) + " bytes");
  EXPECT_FALSE(pkexec.called());

  // The successful install comes last because it leaves a record in the shared pkexec, which would
  // spoil the check above.
  c.limits.package_bytes = deb.size();
  EXPECT_TRUE(offer_and_install(deb, key.sign(deb), c).ok()) << "a download at the cap is taken";
}

TEST_F(ReleaseChecks, ManifestLargerThanItsCapFailsTheCheck) {
  // The notes alone exceed the 4096-byte cap set below, so the check fails while fetching the
  // manifest and the dummy signature is never reached.
  serve_manifest({{"version", "1.0.5"},
                  {"notes", std::string(5000, 'n')},
                  {"url", server.url(kPackagePath)},
                  {"signature", "x"}});
  auto c = install_config();
  c.limits.manifest_bytes = 4096;
  const auto found = Updater(c).check();
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().text.find("the answer is larger than 4096 bytes"), std::string::npos)
      << found.error().text;
}

TEST_F(ReleaseChecks, DownloadThatTricklesIsStoppedAtItsTimeLimit) {
  const std::string deb = make_deb(dir.path(), "1.0.5");
  // Sets up the manifest and a normal package route first; the route call below then replaces the
  // package answer with the slow one.
  offer(deb, key.sign(deb));
  // A byte every 200 ms: the package would take minutes.
  server.route(kPackagePath, {200, deb, std::chrono::milliseconds(200)});
  auto c = install_config();
  // Bytes keep coming every 200 ms, so a limit on silence would not trip. This one covers the
  // whole transfer: at most seven body bytes fit into 1500 ms.
  c.limits.package_time = std::chrono::milliseconds(1500);
  const Updater updater(c);
  const auto installed = updater.download_and_install(checked_update(updater));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text, "failed to download the update: request to " +
                                        server.url(kPackagePath) +
                                        " failed: no complete answer within 1500 ms");
  EXPECT_FALSE(pkexec.called());
}

}  // namespace
}  // namespace skiffly::updater
