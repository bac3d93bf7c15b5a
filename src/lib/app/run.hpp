// The host's entry: assembles the application and runs its main loop.
#pragma once

namespace skiffly {

// Returns the process exit code once the application has ended.
int run(int argc, char** argv);

}  // namespace skiffly
