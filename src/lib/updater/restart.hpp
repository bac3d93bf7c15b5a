// Restarting the application as a new process after an update replaced its executable.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace skiffly::updater {

struct Relaunch {
  // The executable's path, resolved while it was still the running file.
  std::string executable;
  // The arguments the process was started with, argv[0] included.
  std::vector<std::string> arguments;
};

// Call at start: once the package tool has replaced the executable, /proc/self/exe names a
// deleted file.
Result<Relaunch> relaunch_for_current_process(int argc, char** argv);

// Starts the executable again as a process of its own, without waiting for it.
Status start_anew(const Relaunch& relaunch);

// Starts the executable again and ends this process with status 0. Returns only when the
// new process could not be started; this process then keeps running.
Status restart(const Relaunch& relaunch);

}  // namespace skiffly::updater
