/*
 * Checks that set_autostart writes and removes the desktop entry, and that autostart_enabled and
 * autostart_entry agree with it. The tests work in a configuration folder under the temporary
 * directory, which the fixture makes anew before a test and deletes afterwards, so the user's own
 * settings stay untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/autostart.hpp"

namespace skiffly {
namespace {
namespace fs = std::filesystem;

constexpr const char* kId = "app.skiffly.test";

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture running side by side do not
    // share a folder.
    config_ =
        fs::temp_directory_path() /
        ("skiffly-autostart-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run may have left.
    fs::remove_all(config_);
    fs::create_directories(config_);
  }
  void TearDown() override { fs::remove_all(config_); }

  std::string entry_text() const {
    // A missing entry reads as "", so the comparison in the test fails rather than the read.
    std::ifstream in(autostart_entry(config_, kId));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path config_;
};

TEST_F(Autostart, TurningItOnWritesAnEntryThatStartsThisExecutableAndOffRemovesIt) {
  EXPECT_FALSE(autostart_enabled(config_, kId));
  // The autostart folder need not exist yet.
  ASSERT_TRUE(set_autostart(config_, kId, "Skiffly", "/usr/bin/skiffly", true).ok());
  EXPECT_TRUE(autostart_enabled(config_, kId));
  EXPECT_EQ(autostart_entry(config_, kId), config_ / "autostart" / "app.skiffly.test.desktop");
  EXPECT_EQ(entry_text(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Skiffly\n"
            "Comment=Share files and folders peer to peer with a link\n"
            "Exec=/usr/bin/skiffly\n"
            "Icon=skiffly\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // On twice is still one entry; nothing half-written stays beside it.
  ASSERT_TRUE(set_autostart(config_, kId, "Skiffly", "/usr/bin/skiffly", true).ok());
  // Counts the files in the folder, so a leftover temporary file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_ / "autostart"), fs::directory_iterator()),
            1);

  ASSERT_TRUE(set_autostart(config_, kId, "Skiffly", "/usr/bin/skiffly", false).ok());
  EXPECT_FALSE(autostart_enabled(config_, kId));
  // Off when it is already off is no error.
  EXPECT_TRUE(set_autostart(config_, kId, "Skiffly", "/usr/bin/skiffly", false).ok());
}

TEST_F(Autostart, AnExecutablePathWithSpacesOrQuotesIsQuotedForTheDesktopEntry) {
  ASSERT_TRUE(set_autostart(config_, kId, "Skiffly", "/home/a b/build \"x\"/skiffly", true).ok());
  // In the file the whole path stands in quotes and the inner quotes have a backslash:
  // Exec="/home/a b/build \"x\"/skiffly".
  EXPECT_NE(entry_text().find("Exec=\"/home/a b/build \\\"x\\\"/skiffly\"\n"), std::string::npos)
      << entry_text();
}

TEST_F(Autostart, AnUnwritableConfigFolderIsAnErrorWithItsReason) {
  // A file where the autostart folder should be.
  std::ofstream(config_ / "autostart") << "not a folder";
  // The temporary stream above is closed by the end of its statement, so the file exists by now.
  const Status set = set_autostart(config_, kId, "Skiffly", "/usr/bin/skiffly", true);
  ASSERT_FALSE(set.ok());
  EXPECT_NE(set.error().text.find("cannot"), std::string::npos) << set.error().text;
  EXPECT_FALSE(autostart_enabled(config_, kId));
}

}  // namespace
}  // namespace skiffly
