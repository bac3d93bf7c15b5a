/*
 * Turns the command line into options and paths, settles whether this process or a running
 * instance serves the launch, and then builds the application and runs its main loop. Parsing and
 * the relaunch data come before the claim on the instance, so a bad option fails without touching
 * the bus. The services are registered on the built application, several of them sharing one file
 * registry, and work that needs the window waits for the setup hook.
 */
#include "app/run.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "app/autostart.hpp"
#include "app/notification_asks.hpp"
#include "app/opened_files.hpp"
#include "app/reachability.hpp"
#include "app/single_instance.hpp"
#include "app/tray.hpp"
#include "app/tray_host.hpp"
#include "app/updates.hpp"
#include "app/user_files.hpp"
#include "app/window_away.hpp"
#include "bridge/page/bridge_commands.hpp"
#include "bridge/ws_state.hpp"
#include "core/log.hpp"
#include "core/stun_server.hpp"
#include "files/file_registry.hpp"
#include "framework/application.hpp"
#include "framework/endpoints.hpp"
#include "rtc/page/rtc_commands.hpp"
#include "skiffly/settings.hpp"
#include "transfer/transfer_commands.hpp"

namespace skiffly {
namespace {

// The user's settings file over the built profile; a broken file is reported and left out.
Endpoints default_endpoints() {
  const auto path = user_settings_path();
  if (!path) return built_endpoints();
  Result<Endpoints> loaded = load_user_settings(*path, built_endpoints());
  if (loaded) return std::move(loaded).value();
  std::fprintf(stderr, "skiffly: %s; using the built settings\n", loaded.error().text.c_str());
  return built_endpoints();
}

constexpr const char* kUsage =
    "Usage: skiffly [OPTION]... [FILE|FOLDER]...\n"
    "Shares files and folders peer to peer: each share gets a link that the recipient opens in\n"
    "a browser; the files travel end-to-end encrypted. With files or folders given, a share of\n"
    "them starts at once, in the running instance if there is one.\n"
    "\n"
    "Options:\n"
    "  --signalling-url URL        the signalling server (ws:// or wss://)\n"
    "  --share-page-origin ORIGIN  where share links point (http:// or https://)\n"
    "  --stun-server HOST:PORT     the STUN server for direct connections (or a stun: URL)\n"
    "  --help                      show this help and exit\n"
    "  --version                   show the version and exit\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/skiffly/settings.json (default ~/.config/skiffly/settings.json)\n"
    "may hold \"signallingUrl\", \"sharePageOrigin\" and \"stunServer\"; options win over it.\n"
    "\"resumeWaitSeconds\" (default 600) is how long a share whose connection was lost waits\n"
    "for its recipient to come back.\n";

// What a launch asks for: the application with its options, or only a text.
struct Launch {
  AppOptions options;
  // Files and folders to share, absolute.
  std::vector<std::filesystem::path> paths;
  bool help = false;
  bool version = false;
};

// Sorts the arguments into paths and options in one pass and stops at the first bad one. Option
// values are checked as they are read but kept apart from the endpoints until the loop ends,
// because the settings file is read after it and must not overwrite them. When an option is
// repeated, the last value wins.
Result<Launch> parse_options(int argc, char** argv) {
  Launch launch;
  AppOptions& options = launch.options;
  std::optional<std::string> signalling_url, share_page_origin, stun_server;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    // A lone "-" counts as a path, and so does anything after "--": in "skiffly -- -notes.txt" the
    // file is shared although its name starts with a dash.
    const bool is_option = !options_ended && argv[i][0] == '-' && argv[i][1] != '\0';
    if (!is_option) {
      // Relative to where the launch was made, which the running instance does not know.
      std::error_code ec;
      const std::filesystem::path absolute = std::filesystem::absolute(argv[i], ec);
      launch.paths.push_back(ec ? std::filesystem::path(argv[i]) : absolute);
      continue;
    }
    if (std::strcmp(argv[i], "--") == 0) {
      options_ended = true;
      continue;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      // The loop goes on, so an unknown option after --help is still an error.
      launch.help = true;
      continue;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      launch.version = true;
      continue;
    }
    const bool takes_value = std::strcmp(argv[i], "--signalling-url") == 0 ||
                             std::strcmp(argv[i], "--share-page-origin") == 0 ||
                             std::strcmp(argv[i], "--stun-server") == 0;
    // Checked before the branches below step i forward to the value: for "skiffly --stun-server",
    // i is 1 and argc is 2, so there is no value to read. What follows is taken as the value even
    // if it starts with a dash.
    if (takes_value && i + 1 >= argc)
      return Error{std::string("option ") + argv[i] + " needs a value"};
    // In a build where SKIFFLY_AUTOMATION is zero, this option falls through to the unknown ones.
    if (std::strcmp(argv[i], "--automation") == 0 && SKIFFLY_AUTOMATION) {
      options.automation = true;
    } else if (std::strcmp(argv[i], "--signalling-url") == 0) {
      auto url = check_signalling_url(argv[++i]);
      if (!url) return std::move(url).error();
      signalling_url = std::move(url).value();
    } else if (std::strcmp(argv[i], "--share-page-origin") == 0) {
      auto origin = check_share_page_origin(argv[++i]);
      if (!origin) return std::move(origin).error();
      share_page_origin = std::move(origin).value();
    } else if (std::strcmp(argv[i], "--stun-server") == 0) {
      auto stun = check_stun_server(argv[++i]);
      if (!stun) return std::move(stun).error();
      stun_server = std::move(stun).value();
    } else {
      return Error{std::string("unknown option ") + argv[i] +
                   " (skiffly --help lists the options)"};
    }
  }
  // Returns before the settings file is read, so help and version come without a report about a
  // broken one.
  if (launch.help || launch.version) return launch;
  options.endpoints = default_endpoints();
  // Options go over the file, which goes over the built profile: with a signalling URL in both the
  // file and an option, the option's is used, and the other endpoints stay as the file set them.
  if (signalling_url) options.endpoints.signalling_url = *signalling_url;
  if (share_page_origin) options.endpoints.share_page_origin = *share_page_origin;
  if (stun_server) options.endpoints.stun_server = *stun_server;
  return launch;
}

}  // namespace

// Exit codes: 2 for a bad command line, 1 when the relaunch data, the claim or the main loop
// fails, 0 for help, version or a launch passed to the running instance, and otherwise the code
// the application ended with.
int run(int argc, char** argv) {
  log::sink_from_environment();
  Result<Launch> launch = parse_options(argc, argv);
  if (!launch) {
    std::fprintf(stderr, "running the application failed: %s\n", launch.error().text.c_str());
    return 2;
  }
  // Help wins when both help and version are given.
  if (launch->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (launch->version) {
    std::printf("%s %s\n", settings::kProductName.data(), settings::kVersion.data());
    return 0;
  }
  const AppOptions& options = launch->options;
  // Resolved now: once an update has replaced the executable, /proc/self/exe names a deleted file.
  Result<updater::Relaunch> relaunch = updater::relaunch_for_current_process(argc, argv);
  if (!relaunch) {
    std::fprintf(stderr, "running the application failed: %s\n", relaunch.error().text.c_str());
    return 1;
  }
  // A launch while another instance runs shows that one's window. Automation sessions, which
  // WebDriver starts one after another on one bus, each run on their own.
  Application* running = nullptr;
  // The files given by name, and the registry they go to once the application runs.
  OpenedFiles opened;
  // Made before the claim, because the callbacks given to it capture this registry, `opened` and
  // `running` by reference.
  auto file_registry = std::make_shared<files::FileRegistry>();
  std::optional<SingleInstance> instance;
  // Under automation `instance` stays empty, so the code below tests it before use.
  if (!options.automation) {
    instance.emplace();
    Result<InstanceRole> role = instance->claim(
        settings::kIdentifier.data(),
        [&running](const std::string& startup_id) {
          log::info("[instance] another launch asks for the window");
          if (running) show_for_launch(*running, startup_id);
        },
        [&running, &opened, &file_registry](std::vector<std::filesystem::path> paths,
                                            const std::string& startup_id) {
          log::info("[instance] another launch hands over files");
          if (!running) return;
          show_for_launch(*running, startup_id);
          open_files(*running, file_registry, opened, std::move(paths));
        },
        launch->paths);
    if (!role) {
      std::fprintf(stderr, "running the application failed: %s\n", role.error().text.c_str());
      return 1;
    }
    // claim() has already passed on the paths, so nothing of the application needs to be built.
    if (*role == InstanceRole::secondary) return 0;
  }
  auto ws_state = std::make_shared<bridge::WsState>();
  // The window's gestures that bring the user's files.
  FileGestures file_gestures;
  // The updater's downloads and installs block; they get a thread of their own.
  boost::asio::thread_pool updater_pool(1);
  Application app(options);
  bridge::register_bridge(app.commands(), app.pool(), app.events(), ws_state);
  // Puts a task on the main queue; the channels and the transfers both get it.
  const rtc::Post on_main = [&app](rtc::Task task) { app.main_queue().post(std::move(task)); };
  auto channels = rtc::register_rtc_commands(app.commands(), app.events(), on_main);
  transfer::register_transfer_commands(
      app.commands(), std::make_shared<transfer::TransferService>(transfer::TransferDeps{
                          app.events(), on_main, app.pool(), *file_registry, channels, ws_state}));
  // Until this is set, the instance callbacks above log a launch and do nothing more.
  running = &app;
  register_update_services(app, updater_pool.get_executor(), std::move(relaunch).value(),
                           [&instance] {
                             if (instance) instance->release();
                           });
  register_file_commands(app, file_registry, file_gestures);
  register_opened_files(app, file_registry, opened);
  register_autostart(app);
  // The buttons of our notifications: "Show", and the answers to what the page asks.
  NotificationAsks asks;
  asks.register_command(app);
  // The buttons name the second action as "app.notification-answer", the prefix standing for the
  // application's own actions; `true` gives it a text parameter.
  if (instance) {
    instance->add_action("show", false, [&app](const std::string&) { show_for_launch(app, ""); });
    instance->add_action("notification-answer", true,
                         [&asks](const std::string& answer) { asks.answered(answer); });
  }
  TrayHostWatch tray_host([&app](bool present) { emit_tray_state(app, present); });
  register_tray_state(app, tray_host);
  const bool automation = options.automation;
  // The references captured here are to locals that stay alive while app.run() below runs. The
  // close action is in place before the window may be shown, and a tray that cannot be created
  // fails the setup.
  app.set_setup_hook([&](Application& app) -> Status {
    connect_file_gestures(app, file_registry, file_gestures);
    watch_window_away(app, file_gestures, tray_host);
    close_window_by_tray_state(app, tray_host);
    if (Status tray = create_tray(app); !tray) return tray;
    // Under automation the test drives the window itself.
    if (!automation) show_window_if_unreachable(app, tray_host);
    // As long as the page has not asked for files, these go into the waiting list and come out
    // with its first "files.opened".
    if (!launch->paths.empty()) open_files(app, file_registry, opened, launch->paths);
    return Ok{};
  });
  Result<int> code = app.run();
  if (!code) {
    std::fprintf(stderr, "running the application failed: %s\n", code.error().text.c_str());
    return 1;
  }
  return *code;
}

}  // namespace skiffly
