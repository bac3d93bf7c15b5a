#include <gtest/gtest.h>

#include "updater/release_fixture.hpp"

namespace skiffly::updater {
namespace {

using namespace testing;

// Adds a real signed-for-release package to the release server fixture. The install directory is
// where the updater puts its temporary files, so its being empty afterwards shows that they were
// cleaned up.
class DownloadAndInstall : public ReleaseServerTest {
 protected:
  std::string deb = make_deb(dir.path(), "1.0.5");

  bool install_dir_is_empty() const { return fs::is_empty(install_dir.path()); }
};

TEST_F(DownloadAndInstall, PrehashedAndLegacySignaturesGoToTheInstallHelperAsRoot) {
  // Minisign has two signature forms: the legacy one signs the file itself, the prehashed one
  // signs a hash of it. Both have to pass.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // New tools in each round, so that called() and the recorded arguments cannot stem from the
    // round before.
    TempDir tools;
    const StandInTool pkexec(tools.path(), "pkexec", 0);
    const auto signature = key.sign(deb, legacy);
    offer(deb, signature);
    auto c = config();
    c.install.pkexec = pkexec.program.string();
    const Updater updater(c);

    const auto installed = updater.download_and_install(checked_update(updater));
    ASSERT_TRUE(installed.ok()) << installed.error().text;
    ASSERT_TRUE(pkexec.called());
    const auto args = pkexec.arguments();
    // The helper, the package, the signature and the version, in that order.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], kHelper);
    EXPECT_EQ(fs::path(args[1]).parent_path().parent_path(), install_dir.path());
    // Package and signature share one temporary directory below the install directory.
    EXPECT_EQ(fs::path(args[2]).parent_path(), fs::path(args[1]).parent_path());
    EXPECT_EQ(args[3], "1.0.5");
    EXPECT_EQ(pkexec.package(), deb);
    EXPECT_EQ(pkexec.package_mode(), "600");
    // The manifest carries the signature as base64 and the helper gets it decoded, so it is
    // encoded again for the comparison.
    EXPECT_EQ(base64(pkexec.signature()), signature) << "the signature file goes along";
    EXPECT_TRUE(install_dir_is_empty()) << "the temporary package is removed afterwards";
  }
  const auto seen = server.requests();
  // The list also holds the manifest requests, so the download is picked out by its path.
  const auto download = std::find_if(seen.begin(), seen.end(),
                                     [](const auto& r) { return r.target == kPackagePath; });
  ASSERT_NE(download, seen.end());
  EXPECT_EQ(download->accept, "application/octet-stream");
  EXPECT_EQ(download->user_agent, "skiffly-updater/1.0.4");
}

TEST_F(DownloadAndInstall, NothingIsInstalledUnlessTheSignatureVerifies) {
  const MinisignKey stranger(dir / "stranger-key");
  struct Case {
    const char* name;
    std::string signature;
    std::string error_start;
  };
  // The first two are made with the right key over other content, once in each signature form. The
  // third covers the right content with the wrong key. The last is valid base64 but holds no
  // signature, so it fails when it is parsed.
  const Case cases[] = {
      {"signature of another file", key.sign(deb + "tampered"),
       "the update's signature does not match the downloaded file"},
      {"legacy signature of another file", key.sign("something else", true),
       "the update's signature does not match the downloaded file"},
      {"signed with another key", stranger.sign(deb), "the update was signed with key "},
      {"not a signature", base64("hello"), "invalid signature: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tools;
    const StandInTool pkexec(tools.path(), "pkexec", 0);
    offer(deb, c.signature);
    auto conf = config();
    conf.install.pkexec = pkexec.program.string();
    const Updater updater(conf);
    const auto installed = updater.download_and_install(checked_update(updater));
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().text.starts_with(c.error_start)) << installed.error().text;
    EXPECT_FALSE(pkexec.called());
    // Holds for each refusal: no unverified download stays on disk.
    EXPECT_TRUE(install_dir_is_empty());
  }
}

TEST_F(DownloadAndInstall, SignedFileThatIsNotADebianPackageIsRefused) {
  const StandInTool pkexec(dir.path(), "pkexec", 0);
  // Signed with the release key, so only the check of the file's form can stop it.
  const std::string tarball = "not a package, but signed all the same\n";
  offer(tarball, key.sign(tarball));
  auto c = config();
  c.install.pkexec = pkexec.program.string();
  const Updater updater(c);
  const auto update = checked_update(updater);
  // Download alone succeeds, which places the later refusal in the install step and not in the
  // signature check.
  ASSERT_TRUE(updater.download(update).ok()) << "the signature itself passes";
  const auto installed = updater.download_and_install(update);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text, "update is not a valid deb package");
  EXPECT_FALSE(pkexec.called());
}

TEST_F(DownloadAndInstall, FailedDownloadInstallsNothing) {
  const StandInTool pkexec(dir.path(), "pkexec", 0);
  offer(deb, key.sign(deb));
  // Replaces the package route that offer() set up, so the manifest still names a url that now
  // answers 404.
  server.route(kPackagePath, {404, "gone"});
  auto c = config();
  c.install.pkexec = pkexec.program.string();
  const Updater updater(c);
  const auto installed = updater.download_and_install(checked_update(updater));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text,
            "failed to download the update: the server answered with status 404");
  EXPECT_FALSE(pkexec.called());
}

TEST_F(DownloadAndInstall, CopyOfUnknownPackageKindInstallsNothing) {
  const StandInTool pkexec(dir.path(), "pkexec", 0);
  server.route(kPackagePath, {200, deb});
  // The entry sits under the key without a kind, because a copy of unknown kind does not take the
  // deb entry. The update is therefore found and its signature is good, and the refusal comes from
  // the install step.
  serve_manifest(
      {{"version", "1.0.5"},
       {"platforms",
        {{"linux-x86_64", {{"url", server.url(kPackagePath)}, {"signature", key.sign(deb)}}}}}});
  // The empty argument makes this a copy whose package kind is unknown.
  auto c = config("");
  c.install.pkexec = pkexec.program.string();
  const Updater updater(c);
  const auto installed = updater.download_and_install(checked_update(updater));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text,
            "this copy was not installed from a Debian package, so it cannot install updates");
  EXPECT_FALSE(pkexec.called());
}

TEST_F(DownloadAndInstall, PkexecOutcomesBecomeTheUpdateErrors) {
  struct Case {
    int code;
    const char* says;
    const char* error;
  };
  // Codes 126 and 127 count as failed authentication. Codes 1 and 2 are failures of the package
  // tool, even when its text speaks of missing privilege. Code 3 is the helper's own refusal, and
  // its output is passed on in the error.
  const Case cases[] = {
      {126, "Error executing command as another user: Request dismissed",
       "Authentication failed or was cancelled"},
      {127, "Error executing command as another user: Not authorized",
       "Authentication failed or was cancelled"},
      {1, "dpkg: error processing archive", "Failed to install .deb package"},
      {2, "dpkg: error: requested operation requires superuser privilege",
       "Failed to install .deb package"},
      {3, "skiffly-install-update: the update's signature does not match the downloaded file",
       "the update was refused by the install helper: skiffly-install-update: the update's "
       "signature does not match the downloaded file"},
  };
  offer(deb, key.sign(deb));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    TempDir tools;
    const StandInTool pkexec(tools.path(), "pkexec", c.code, c.says);
    auto conf = config();
    conf.install.pkexec = pkexec.program.string();
    // Code 127 alone must not lead to the password prompt. That way is for the message about a
    // missing agent, so the prompt reports a failure if it is ever called.
    conf.install.password_prompt = [](std::string_view) -> std::optional<std::string> {
      ADD_FAILURE() << "no password is asked for when pkexec had an agent";
      return std::nullopt;
    };
    const Updater updater(conf);
    const auto installed = updater.download_and_install(checked_update(updater));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, c.error);
    EXPECT_TRUE(pkexec.called());
    EXPECT_TRUE(install_dir_is_empty());
  }
}

// Sets up the case in which pkexec finds no authentication agent, so the updater asks for the
// password itself and runs the helper through sudo.
class PasswordFallback : public DownloadAndInstall {
 protected:
  static constexpr char kNoAgent[] =
      "Error executing command as another user: No authentication agent found.";
  static constexpr char kPassword[] = "correct horse battery staple";

  TempDir tools;
  // The same code 127 as a plain refusal; the text is what makes the difference.
  StandInTool pkexec{tools.path(), "pkexec", 127, kNoAgent};
  std::vector<std::string> prompts;

  // An empty answer stands for a cancelled prompt. The callback records each prompt text in this
  // fixture, so the config must not be used after the fixture is gone.
  UpdaterConfig fallback_config(const StandInTool& sudo, std::optional<std::string> answer) {
    auto c = config();
    c.install.pkexec = pkexec.program.string();
    c.install.sudo = sudo.program.string();
    c.install.password_prompt = [this, answer](std::string_view text) {
      prompts.emplace_back(text);
      return answer;
    };
    return c;
  }
};

TEST_F(PasswordFallback, PasswordGoesToSudoOnItsInputOnly) {
  LogCapture log;
  const StandInTool sudo(tools.path(), "sudo", 0);
  offer(deb, key.sign(deb));
  const Updater updater(fallback_config(sudo, kPassword));
  const auto installed = updater.download_and_install(checked_update(updater));
  ASSERT_TRUE(installed.ok()) << installed.error().text;

  // Comparing the whole list also shows that the user is asked once.
  EXPECT_EQ(prompts, std::vector<std::string>{"Enter your password to install the update:"});
  ASSERT_TRUE(sudo.called());
  // sudo reads the password as a line, hence the newline at its end.
  EXPECT_EQ(sudo.input(), std::string(kPassword) + "\n");
  const auto args = sudo.arguments();
  ASSERT_EQ(args.size(), 9u);
  // -k ignores cached credentials, -S reads the password from standard input, -p with an empty
  // text keeps sudo from printing a prompt, and -- ends sudo's own options. The package, signature
  // and version follow as arguments 6 to 8.
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 6)),
            (std::vector<std::string>{"-k", "-S", "-p", "", "--", kHelper}));
  EXPECT_EQ(args[8], "1.0.5");
  EXPECT_EQ(sudo.package(), deb);
  // Arguments can be seen in the process list and the log stays on disk, so a word of the password
  // is searched for in both.
  for (const auto& arg : args) EXPECT_EQ(arg.find("horse"), std::string::npos) << arg;
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("horse"), std::string::npos) << line;
  EXPECT_TRUE(install_dir_is_empty());
}

TEST_F(PasswordFallback, RefusedPromptOrWrongPasswordIsAnAuthenticationFailure) {
  offer(deb, key.sign(deb));
  {
    SCOPED_TRACE("prompt cancelled");
    TempDir sudo_dir;
    const StandInTool sudo(sudo_dir.path(), "sudo", 0);
    // No answer ends the attempt before sudo is started.
    const Updater updater(fallback_config(sudo, std::nullopt));
    const auto installed = updater.download_and_install(checked_update(updater));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, "Authentication failed or was cancelled");
    EXPECT_FALSE(sudo.called());
  }
  {
    SCOPED_TRACE("wrong password");
    TempDir sudo_dir;
    // This and the next block both exit with 1, so the updater has to tell a wrong password from a
    // failed package tool by the output.
    const StandInTool sudo(sudo_dir.path(), "sudo", 1, "sudo: 1 incorrect password attempt");
    const Updater updater(fallback_config(sudo, "wrong"));
    const auto installed = updater.download_and_install(checked_update(updater));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, "Authentication failed or was cancelled");
    EXPECT_TRUE(sudo.called());
  }
  {
    SCOPED_TRACE("package tool fails under sudo");
    TempDir sudo_dir;
    const StandInTool sudo(sudo_dir.path(), "sudo", 1, "dpkg: error processing archive");
    const Updater updater(fallback_config(sudo, kPassword));
    const auto installed = updater.download_and_install(checked_update(updater));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, "Failed to install .deb package");
  }
}

TEST_F(PasswordFallback, WithoutPkexecThePasswordPromptIsUsed) {
  const StandInTool sudo(tools.path(), "sudo", 0);
  offer(deb, key.sign(deb));
  auto c = fallback_config(sudo, kPassword);
  // Nothing exists at this path. A pkexec that cannot be started leads to the prompt just as a
  // missing agent does.
  c.install.pkexec = (dir / "missing-pkexec").string();
  const Updater updater(c);
  const auto installed = updater.download_and_install(checked_update(updater));
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  EXPECT_EQ(prompts.size(), 1u);
  EXPECT_EQ(sudo.package(), deb);
  EXPECT_FALSE(pkexec.called());
}

}  // namespace
}  // namespace skiffly::updater
