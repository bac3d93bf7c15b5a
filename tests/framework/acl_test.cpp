/*
 * Covers the two gates a call from the page meets: the access list, which decides by name, and the
 * command table, which decodes the arguments before running a handler. The two are tested apart,
 * so the dispatch tests involve no access check. Both report a refusal as an error with a fixed
 * text.
 */
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "framework/acl.hpp"

namespace skiffly {
namespace {

TEST(Acl, BridgeCommandsAlwaysAllowedServicesOnlyAsGranted) {
  const Acl& acl = Acl::page();
  for (const char* allowed : {"ws_connect",           "ws_send",
                              "ws_send_binary",       "ws_close",
                              "clipboard.write_text", "clipboard.read_text",
                              "opener.open",          "window.hide",
                              "window.show",          "window.minimize",
                              "window.set_focus",     "window.is_visible",
                              "process.restart",      "process.exit",
                              "updater.check",        "updater.download_and_install",
                              "app.version",          "app.tray_state",
                              "app.autostart",        "app.set_autostart",
                              "notification.ask",     "files.choose",
                              "files.opened",         "files.release",
                              "transfer.begin_share", "transfer.end_share",
                              "transfer.stream",      "transfer.allow",
                              "transfer.stop"}) {
    EXPECT_TRUE(acl.check(allowed).ok()) << allowed;
  }
  // The page's question to the bridge, which keeps the relay budgets.
  EXPECT_TRUE(acl.check("ws_relay_writable").ok());
  // A grant covers single methods, not a whole service: `window.show` passes while
  // `window.set_size` does not. `ws_open` shows that the prefix `ws_` alone opens nothing, and the
  // empty name is refused like the others.
  for (const char* refused :
       {"window.set_size", "window.set_title", "window.set_decorations", "window.close",
        "clipboard.write_image", "ws_open", "shell.execute", "__events", ""}) {
    auto checked = acl.check(refused);
    ASSERT_FALSE(checked.ok()) << refused;
    EXPECT_EQ(checked.error().text, std::string(refused) + " not allowed by ACL");
  }
}

TEST(Acl, MalformedPermissionsAreRejected) {
  // Each of these is valid JSON of the wrong shape: no object at the top, a service without a
  // list, and a list item that is not a string.
  EXPECT_FALSE(Acl::parse("[]").ok());
  EXPECT_FALSE(Acl::parse(R"({"window": "show"})").ok());
  EXPECT_FALSE(Acl::parse(R"({"window": [1]})").ok());
  auto acl = Acl::parse(R"({"window": ["show"]})");
  ASSERT_TRUE(acl.ok());
  EXPECT_TRUE(acl->check("window.show").ok());
  EXPECT_FALSE(acl->check("window.hide").ok());
}

struct IdParams {
  std::string id;
  // `add_sync` relies on this function to turn raw arguments into the handler's parameter. An
  // error returned here becomes the reply.
  static Result<IdParams> decode(const Args& args) {
    auto id = args.text("id");
    if (!id) return std::move(id).error();
    return IdParams{*id};
  }
};

TEST(Commands, UndecodableArgumentsFailBeforeTheCommandRuns) {
  Commands commands;
  int ran = 0;
  commands.add_sync<IdParams>("ws_close", [&](IdParams) -> Result<Json> {
    ++ran;
    // Becomes a JSON null, which is a success with nothing to tell and not an error.
    return nullptr;
  });
  // Empty until a reply arrives, so a dispatch that never answers is told from one that fails. It
  // can be read straight after `dispatch` because these replies come before that call returns.
  std::optional<Result<Json>> reply;
  commands.dispatch("ws_close", Json::object(),
                    [&](Result<Json> r) { reply.emplace(std::move(r)); });
  ASSERT_TRUE(reply && !reply->ok());
  EXPECT_EQ(reply->error().text, "invalid args `id` for command `ws_close`: missing field `id`");
  EXPECT_EQ(ran, 0);

  commands.dispatch("ws_close", Json{{"id", "main"}},
                    [&](Result<Json> r) { reply.emplace(std::move(r)); });
  EXPECT_TRUE(reply->ok());
  EXPECT_EQ(ran, 1);

  commands.dispatch("nope", Json::object(), [&](Result<Json> r) { reply.emplace(std::move(r)); });
  EXPECT_EQ(reply->error().text, "unknown command nope");
}

}  // namespace
}  // namespace skiffly
