/*
 * Runs the updater's commands through the dispatcher against a local release server and checks the
 * replies. Each test sets up what the server answers, registers an Updater on the fixture's
 * one-thread pool, then sends commands by name and blocks for each reply. The commands share
 * state: an install acts on the update an earlier check found, so the order of calls matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/thread_pool.hpp>

#include "updater/release_fixture.hpp"
#include "updater/updater_commands.hpp"

namespace skiffly::updater {
namespace {

using namespace testing;

class UpdaterCommands : public ReleaseServerTest {
 protected:
  boost::asio::thread_pool pool{1};
  Commands commands;

  // Joining here, before any member or the base fixture is destroyed, keeps work still on the pool
  // from using a dead dispatcher or server.
  ~UpdaterCommands() override { pool.join(); }

  Result<Json> call(const std::string& name) {
    std::promise<Result<Json>> done;
    auto reply = done.get_future();
    // Arguments are an empty object for every command, so an install can't name its version and
    // depends on the preceding check.
    commands.dispatch(name, Json::object(),
                      [&done](Result<Json> r) { done.set_value(std::move(r)); });
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return Error{"no reply"};
    }
    return reply.get();
  }
};

TEST_F(UpdaterCommands, CheckThenInstallAnswersTheUpdateAndThenNull) {
  const StandInTool pkexec(dir.path(), "pkexec", 0);
  const auto deb = make_deb(dir.path(), "1.0.5");
  offer(deb, key.sign(deb));
  auto c = config();
  c.install.pkexec = pkexec.program.string();
  register_updater(commands, pool.get_executor(), std::make_shared<const Updater>(c));

  const auto checked = call("updater.check");
  ASSERT_TRUE(checked.ok()) << checked.error().text;
  EXPECT_EQ(
      *checked,
      (Json{{"version", "1.0.5"}, {"date", "2026-12-01T10:00:00Z"}, {"body", "Faster transfers"}}));
  // A check alone must not start the installer; only the second command may.
  EXPECT_FALSE(pkexec.called());

  const auto installed = call("updater.download_and_install");
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  EXPECT_TRUE(installed->is_null());
  EXPECT_EQ(pkexec.package(), deb);
}

// A 204 from the manifest route is a successful check with a null result, whereas the install
// after it is an error.
TEST_F(UpdaterCommands, NoUpdateAnswersNullAndLeavesNothingToInstall) {
  server.route(kManifestPath, {204, ""});
  register_updater(commands, pool.get_executor(), std::make_shared<const Updater>(config()));
  const auto checked = call("updater.check");
  ASSERT_TRUE(checked.ok()) << checked.error().text;
  EXPECT_TRUE(checked->is_null());
  const auto installed = call("updater.download_and_install");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text, "no update to install: no check has found one");
}

TEST_F(UpdaterCommands, FailedCheckRepliesWithItsErrorText) {
  server.route(kManifestPath, {500, ""});
  register_updater(commands, pool.get_executor(), std::make_shared<const Updater>(config()));
  const auto checked = call("updater.check");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().text, "Could not fetch a valid release JSON from the remote");
}

}  // namespace
}  // namespace skiffly::updater
