// The root side of an update against stand-in package tools: the helper installs only the
// private copy that it verified, whatever happens to the user's files meanwhile.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "updater/install_helper.hpp"
#include "updater/minisign.hpp"
#include "updater/support.hpp"

namespace skiffly::updater {
namespace {

using namespace testing;

class InstallHelper : public ::testing::Test {
 protected:
  TempDir dir;
  MinisignKey key{dir / "release-key"};
  std::string deb = make_deb(dir / "good", "1.0.5");
  // The user's temporary files, as the host leaves them.
  TempDir user;
  fs::path package = user / "update.deb";
  fs::path signature = user / "update.deb.minisig";
  TempDir work_root;
  TempDir tools;
  StandInTool dpkg{tools.path(), "dpkg", 0, "Unpacking skiffly-desktop (1.0.5) ..."};

  void SetUp() override { hand_over(deb, key.sign(deb)); }

  // Replaces both files the helper will read. The signature arrives as base64 and is written
  // decoded, so the argument has to be valid base64 for the dereference to hold.
  void hand_over(const std::string& file, const std::string& signature_base64) {
    write_file(package, file);
    write_file(signature, *decode_base64(signature_base64));
  }

  // Accepts the fixture's key, the package skiffly-desktop and versions above 1.0.4. Tests change
  // a copy to vary one condition at a time.
  HelperSettings settings() const {
    HelperSettings s;
    s.dpkg = dpkg.program.string();
    s.work_root = work_root.path().string();
    s.pubkey = key.setting();
    s.package_name = "skiffly-desktop";
    s.installed_version = "1.0.4";
    return s;
  }

  HelperRequest request(std::string version = "1.0.5") const {
    return {package.string(), signature.string(), std::move(version)};
  }
};

TEST_F(InstallHelper, InstallsTheVerifiedPrivateCopyAndRemovesIt) {
  const auto outcome = install_verified_update(request(), settings());
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_NE(outcome->output.find("Unpacking skiffly-desktop"), std::string::npos);
  const auto args = dpkg.arguments();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "-i");
  const fs::path installed(args[1]);
  // The path has the form work root, then a directory made for this run, then the file. The user's
  // own path would fail here.
  EXPECT_EQ(installed.parent_path().parent_path(), work_root.path());
  EXPECT_TRUE(installed.parent_path().filename().string().starts_with("skiffly-install-"));
  EXPECT_EQ(dpkg.package(), deb);
  EXPECT_EQ(dpkg.package_mode(), "600");
  EXPECT_TRUE(fs::is_empty(work_root.path())) << "the private copy is removed afterwards";
}

TEST_F(InstallHelper, FileSwappedAfterVerificationIsNotWhatGetsInstalled) {
  const std::string evil = make_deb(dir / "evil", "9.9.9");
  write_file(dir / "evil.deb", evil);
  // The package's data is read after the signature was checked: the moment the user's file is
  // swapped for another package, as a process of the same user could do during the prompt.
  const auto swapping = tools / "dpkg-deb";
  // The script overwrites the user's file and then runs the real dpkg-deb with the same arguments,
  // so the helper still gets a proper answer about the package it is examining.
  write_file(swapping, "#!/bin/sh\ncp '" + (dir / "evil.deb").string() + "' '" + package.string() +
                           "'\nexec /usr/bin/dpkg-deb \"$@\"\n");
  // The script needs the execute permission to be started in place of dpkg-deb.
  fs::permissions(swapping, fs::perms::owner_all);
  auto s = settings();
  s.dpkg_deb = swapping.string();

  const auto outcome = install_verified_update(request(), s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  // Without this the test could pass although no swap had taken place.
  EXPECT_EQ(read_file(package), evil) << "the user's file was swapped";
  EXPECT_EQ(dpkg.package(), deb) << "the package tool got the copy that was verified";
}

TEST_F(InstallHelper, UpdatesThatAreNotTheSignedOfferedReleaseAreRefused) {
  const MinisignKey stranger(dir / "stranger-key");
  const std::string older = make_deb(dir / "older", "1.0.3");
  const std::string newer = make_deb(dir / "newer", "1.0.6");
  const std::string other = make_deb(dir / "other", "1.0.5", "other-tool");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string version;
    std::string error_start;
  };
  // Each case breaks one condition and leaves the others intact, so the message shows which check
  // refused. The older package is requested as 1.0.3, which matches its content, and so fails only
  // against the running 1.0.4. The newer one passes that comparison with 1.0.6 but is not the
  // offered 1.0.5. The other tool has the right version and a good signature, and only its name is
  // wrong.
  const Case cases[] = {
      {"a file swapped before it was read",
       [&] { hand_over(make_deb(dir / "swapped", "1.0.5") + "x", key.sign(deb)); }, "1.0.5",
       "the update's signature does not match"},
      {"signed with another key", [&] { hand_over(deb, stranger.sign(deb)); }, "1.0.5",
       "the update was signed with key "},
      {"an older signed package", [&] { hand_over(older, key.sign(older)); }, "1.0.3",
       "the update's package version 1.0.3 is not newer than the running 1.0.4"},
      {"a package other than the offered version", [&] { hand_over(newer, key.sign(newer)); },
       "1.0.5", "the update's package is version 1.0.6, not the offered 1.0.5"},
      {"another package", [&] { hand_over(other, key.sign(other)); }, "1.0.5",
       "the update is the package other-tool"},
      {"a link in place of the package",
       [&] {
         fs::remove(package);
         // The link leads to the correctly signed package, so the refusal is about the link and
         // not about the content.
         write_file(dir / "target.deb", deb);
         fs::create_symlink(dir / "target.deb", package);
       },
       "1.0.5", "could not open " + package.string()},
      {"a FIFO in place of the package",
       [&] {
         // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a
         // helper that waited would hang the test.
         fs::remove(package);
         ASSERT_EQ(::mkfifo(package.c_str(), 0600), 0);
       },
       "1.0.5", package.string() + " is not a regular file"},
      {"a FIFO in place of the signature",
       [&] {
         fs::remove(signature);
         ASSERT_EQ(::mkfifo(signature.c_str(), 0600), 0);
       },
       "1.0.5", signature.string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case from a valid pair, which arrange() then spoils.
    hand_over(deb, key.sign(deb));
    c.arrange();
    const auto outcome = install_verified_update(request(c.version), settings());
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().text.starts_with(c.error_start)) << outcome.error().text;
    EXPECT_FALSE(dpkg.called());
    // A refusal must leave no private copy behind either.
    EXPECT_TRUE(fs::is_empty(work_root.path()));
    // The last cases leave a link or a FIFO under these names. Without the removal, the next
    // hand_over would write through the link or block on the FIFO.
    fs::remove(package);
    fs::remove(signature);
  }
}

TEST_F(InstallHelper, PackageOverTheCapIsRefused) {
  auto s = settings();
  // One byte below the real size, so the otherwise valid package is over the cap by the smallest
  // possible amount.
  s.max_package_bytes = deb.size() - 1;
  const auto outcome = install_verified_update(request(), s);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text,
            package.string() + " is larger than " + std::to_string(deb.size() - 1) + " bytes");
  EXPECT_FALSE(dpkg.called());
}

TEST_F(InstallHelper, WorkRootThatOthersCanRearrangeIsRefused) {
  // Adds write permission for others and keeps the remaining bits. Whoever can write to the
  // directory could rename or replace the entries in it, private copy included.
  fs::permissions(work_root.path(), fs::perms::others_write, fs::perm_options::add);
  const auto outcome = install_verified_update(request(), settings());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text,
            work_root.path().string() + " is not a safe place for the update");
  EXPECT_FALSE(dpkg.called());
}

// The arguments are checked by form alone, since these paths need not exist. Exactly three are
// taken, so an extra option such as --force-all cannot ride along, and the version has to start
// without a v, although the manifest may carry one.
TEST(InstallHelperArguments, OnlyTwoAbsolutePathsAndAVersionAreTaken) {
  EXPECT_TRUE(parse_helper_arguments({"/tmp/a/update.deb", "/tmp/a/update.deb.minisig", "1.0.5"}));
  EXPECT_TRUE(parse_helper_arguments({"/a.deb", "/a.minisig", "2.0.0-rc.1"}));
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"/a.deb", "/a.minisig"},
      {"/a.deb", "/a.minisig", "1.0.5", "--force-all"},
      {"a.deb", "/a.minisig", "1.0.5"},
      {"/a.deb", "", "1.0.5"},
      {"/a.deb", "/a.minisig", "v1.0.5"},
      {"/a.deb", "/a.minisig", "1.0.5; rm -rf /"},
      {"/a.deb", "/a.minisig", "--help"},
  };
  for (const auto& args : refused) {
    // Brackets keep an empty argument visible in the trace, as in [/a.deb][][1.0.5].
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_FALSE(parse_helper_arguments(args).ok());
  }
}

}  // namespace
}  // namespace skiffly::updater
