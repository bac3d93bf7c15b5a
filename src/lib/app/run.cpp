#include "app/run.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/tray.hpp"
#include "bridge/bridge_commands.hpp"
#include "bridge/ws_state.hpp"
#include "framework/application.hpp"
#include "framework/log.hpp"
#include "rtc/rtc_commands.hpp"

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
  auto ws_state = std::make_shared<bridge::WsState>();
  Application app(*options);
  bridge::register_bridge(app.commands(), app.pool(), app.events(), ws_state);
  rtc::register_rtc_commands(app.commands(), app.events(),
                             [&app](rtc::Task task) { app.main_queue().post(std::move(task)); });
  app.set_setup_hook(&create_tray);
  Result<int> code = app.run();
  if (!code) {
    std::fprintf(stderr, "running the application failed: %s\n", code.error().text.c_str());
    return 1;
  }
  return *code;
}

}  // namespace skiffly
