// skiffly-install-update: installs a downloaded update as root, once it has verified it. The
// desktop host runs it through pkexec or sudo; see updater/install_helper.hpp.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "skiffly/settings.hpp"
#include "updater/install_helper.hpp"

int main(int argc, char** argv) {
  using namespace skiffly;
  // Whatever the caller's environment held, the tools run in a plain one.
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ::setenv("LC_ALL", "C", 1);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto request = updater::parse_helper_arguments(args);
  if (!request) {
    std::fprintf(stderr, "skiffly-install-update: %s\n", request.error().text.c_str());
    return updater::kHelperRefused;
  }
  updater::HelperSettings settings;
  settings.pubkey = std::string(settings::kUpdaterPubkey);
  settings.package_name = std::string(settings::kPackageName);
  settings.installed_version = std::string(settings::kVersion);

  auto outcome = updater::install_verified_update(*request, settings);
  if (!outcome) {
    std::fprintf(stderr, "skiffly-install-update: %s\n", outcome.error().text.c_str());
    return updater::kHelperRefused;
  }
  std::fwrite(outcome->output.data(), 1, outcome->output.size(), stderr);
  return outcome->exit_code;
}
