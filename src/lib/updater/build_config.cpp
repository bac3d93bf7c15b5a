/*
 * Gathers values fixed at compile time into the updater's Target and UpdaterConfig, taking the
 * architecture from the compiler's predefined macros, so that a build for another processor fails
 * at once.
 */
#include "updater/build_config.hpp"

#include "skiffly/settings.hpp"

namespace skiffly::updater {

Target build_target() {
#if defined(__x86_64__)
  constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view kArchitecture = "aarch64";
#else
#error "unsupported architecture"
#endif
  return Target{"linux", std::string(kArchitecture), std::string(settings::kPackageKind)};
}

UpdaterConfig build_config(PasswordPrompt password_prompt) {
  UpdaterConfig config;
  config.endpoint = std::string(settings::kUpdaterEndpoint);
  config.pubkey = std::string(settings::kUpdaterPubkey);
  config.current_version = std::string(settings::kVersion);
  config.package_name = std::string(settings::kPackageName);
  config.target = build_target();
  // The one value here that comes from the caller at run time.
  config.install.password_prompt = std::move(password_prompt);
  return config;
}

}  // namespace skiffly::updater
