#include "updater/restart.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <limits.h>
#include <unistd.h>

#include "core/log.hpp"
#include "updater/process.hpp"

namespace skiffly::updater {

Result<Relaunch> relaunch_for_current_process(int argc, char** argv) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    return Error{std::string("could not resolve the running executable: ") + std::strerror(errno)};
  }
  Relaunch relaunch;
  relaunch.executable.assign(path, static_cast<std::size_t>(n));
  for (int i = 0; i < argc; ++i) relaunch.arguments.emplace_back(argv[i]);
  if (relaunch.arguments.empty()) relaunch.arguments.push_back(relaunch.executable);
  return relaunch;
}

Status start_anew(const Relaunch& relaunch) {
  // The resolved path, not the name the user typed: the search path may now find another file.
  std::vector<std::string> argv = relaunch.arguments;
  if (argv.empty()) argv.emplace_back();
  argv[0] = relaunch.executable;
  return spawn_detached(argv);
}

Status restart(const Relaunch& relaunch) {
  if (auto started = start_anew(relaunch); !started) {
    log::error("[updater] restart failed: " + started.error().text);
    return started;
  }
  std::fflush(nullptr);
  // Ends at once from whichever thread asked: static destructors must not race the threads
  // that are still running.
  std::_Exit(0);
}

}  // namespace skiffly::updater
