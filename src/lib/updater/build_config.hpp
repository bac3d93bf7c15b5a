// The updater's configuration as this build fixes it: endpoint, key, version and target.
#pragma once

#include "updater/updater.hpp"

namespace skiffly::updater {

// The target this binary was built for, with the package kind the packager compiled in.
Target build_target();

// `password_prompt` asks for the password when no authentication agent is running.
UpdaterConfig build_config(PasswordPrompt password_prompt);

}  // namespace skiffly::updater
