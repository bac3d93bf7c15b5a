// Child processes started from an argument vector (never through a shell), with their
// standard input fed from memory and their output collected.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace skiffly::updater {

struct ProcessOutcome {
  // The exit status, or 128 + the signal number when a signal ended the process.
  int exit_code = 0;
  // Standard output and standard error, interleaved as written.
  std::string output;
};

// Runs argv[0] (an absolute path) with `input` on its standard input, and waits for it.
// Inherited descriptors other than the three standard ones are closed in the child, and its
// messages are in the C locale so that callers can read them.
Result<ProcessOutcome> run_process(const std::vector<std::string>& argv,
                                   const std::string& input = {});

// Starts argv[0] in a session of its own and returns without waiting for it.
Status spawn_detached(const std::vector<std::string>& argv);

// Whether `path` names a file that this process may execute.
bool is_executable(const std::string& path);

}  // namespace skiffly::updater
