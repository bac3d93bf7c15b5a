#include "app/run.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "app/tray.hpp"
#include "app/updates.hpp"
#include "bridge/bridge_commands.hpp"
#include "bridge/ws_state.hpp"
#include "files/file_registry.hpp"
#include "framework/application.hpp"
#include "framework/log.hpp"
#include "rtc/rtc_commands.hpp"
#include "transfer/transfer_commands.hpp"

namespace skiffly {
namespace {

Result<AppOptions> parse_options(int argc, char** argv) {
  AppOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0 && SKIFFLY_AUTOMATION) {
      options.automation = true;
    } else {
      return Error{std::string("unknown option ") + argv[i]};
    }
  }
  return options;
}

}  // namespace

int run(int argc, char** argv) {
  log::sink_from_environment();
  Result<AppOptions> options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "running the application failed: %s\n", options.error().text.c_str());
    return 2;
  }
  // Resolved now: once an update has replaced the executable, /proc/self/exe names a deleted file.
  Result<updater::Relaunch> relaunch = updater::relaunch_for_current_process(argc, argv);
  if (!relaunch) {
    std::fprintf(stderr, "running the application failed: %s\n", relaunch.error().text.c_str());
    return 1;
  }
  auto ws_state = std::make_shared<bridge::WsState>();
  // The files the user gave, for whoever reads them.
  auto file_registry = std::make_shared<files::FileRegistry>();
  // The updater's downloads and installs block; they get a thread of their own.
  boost::asio::thread_pool updater_pool(1);
  Application app(*options);
  bridge::register_bridge(app.commands(), app.pool(), app.events(), ws_state);
  const rtc::Post on_main = [&app](rtc::Task task) { app.main_queue().post(std::move(task)); };
  auto channels = rtc::register_rtc_commands(app.commands(), app.events(), on_main);
  transfer::register_transfer_commands(
      app.commands(), std::make_shared<transfer::TransferService>(transfer::TransferDeps{
                          app.events(), on_main, app.pool(), *file_registry, channels, ws_state}));
  register_update_services(app, updater_pool.get_executor(), std::move(relaunch).value());
  app.set_setup_hook(&create_tray);
  Result<int> code = app.run();
  if (!code) {
    std::fprintf(stderr, "running the application failed: %s\n", code.error().text.c_str());
    return 1;
  }
  return *code;
}

}  // namespace skiffly
