/*
 * Checks that a process can describe how it was started and start itself again. A Relaunch carries
 * the executable and the arguments, start_anew runs it as an independent process, and restart
 * hands back an error when that cannot be done.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "updater/restart.hpp"
#include "updater/support.hpp"

namespace skiffly::updater {
namespace {

using namespace testing;

TEST(Restart, RelaunchNamesTheRunningExecutableAndItsArguments) {
  char arg0[] = "skiffly";
  char arg1[] = "--automation";
  char* argv[] = {arg0, arg1, nullptr};
  const auto relaunch = relaunch_for_current_process(2, argv);
  ASSERT_TRUE(relaunch.ok()) << relaunch.error().text;
  // The path comes from the running binary, not from the bare "skiffly" in argv[0].
  EXPECT_EQ(fs::path(relaunch->executable), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(relaunch->arguments, (std::vector<std::string>{"skiffly", "--automation"}));
}

TEST(Restart, StartsTheExecutableAnewWithTheSameArguments) {
  TempDir dir;
  const auto marker = dir / "started";
  const auto program = dir / "skiffly";
  // The script writes to a temporary name and then renames it, so the polling loop can never see a
  // half-written marker.
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker.string() +
                          ".tmp'\nmv '" + marker.string() + ".tmp' '" + marker.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);

  const Relaunch relaunch{program.string(), {"skiffly", "--automation"}};
  const auto started = start_anew(relaunch);
  ASSERT_TRUE(started.ok()) << started.error().text;

  // The new process runs on its own; wait (bounded) for the file it writes.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) {
    // Up to 500 waits of 20 ms give the program about ten seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(marker)) << "the relaunched program never ran";
  // For a script, `$0` is its own path, so the "skiffly" given as argv[0] does not appear.
  EXPECT_EQ(read_file(marker), program.string() + "\n--automation\n");
}

TEST(Restart, MissingExecutableIsAnErrorAndThisProcessGoesOn) {
  const Relaunch relaunch{"/nonexistent/skiffly", {"skiffly"}};
  const auto restarted = restart(relaunch);
  ASSERT_FALSE(restarted.ok());
  EXPECT_NE(restarted.error().text.find("could not start /nonexistent/skiffly"), std::string::npos)
      << restarted.error().text;
}

}  // namespace
}  // namespace skiffly::updater
