#include "updater/installer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/log.hpp"
#include "updater/process.hpp"

namespace skiffly::updater {
namespace {

// pkexec's exit statuses for its own failures (the tool's status is passed through otherwise).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// A package file that exists as long as this object does.
class TempPackage {
 public:
  static Result<TempPackage> write(std::span<const std::uint8_t> bytes, const std::string& dir) {
    std::string base = dir;
    if (base.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    // The ".deb" suffix lets apt-get take the file too, should it be the package tool.
    std::string path = base + "/skiffly-update-XXXXXX.deb";
    const int fd = ::mkstemps(path.data(), 4);  // mode 0600
    if (fd < 0) {
      return Error{std::string("could not create a temporary file for the update: ") +
                   std::strerror(errno)};
    }
    TempPackage file(path);
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int code = errno;
        ::close(fd);
        return Error{std::string("could not write the update to a temporary file: ") +
                     std::strerror(code)};
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
      return Error{std::string("could not write the update to a temporary file: ") +
                   std::strerror(errno)};
    }
    return file;
  }

  TempPackage(TempPackage&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempPackage(const TempPackage&) = delete;
  TempPackage& operator=(const TempPackage&) = delete;
  TempPackage& operator=(TempPackage&&) = delete;
  ~TempPackage() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempPackage(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The last lines of a tool's output, enough to say why it failed.
std::string tail(const std::string& output) {
  constexpr std::size_t kMax = 2000;
  return output.size() <= kMax ? output : output.substr(output.size() - kMax);
}

Status install_failed(const ProcessOutcome& outcome) {
  log::error("[updater] package tool exited with status " + std::to_string(outcome.exit_code) +
             ": " + tail(outcome.output));
  return Error{std::string(kInstallFailed)};
}

bool sudo_refused_password(const std::string& output) {
  for (const char* sign : {"incorrect password", "no password was provided",
                           "a password is required", "Sorry, try again"}) {
    if (output.find(sign) != std::string::npos) return true;
  }
  return false;
}

Status install_with_sudo(const std::string& package, const InstallSettings& settings) {
  if (!settings.password_prompt) return Error{std::string(kAuthenticationFailed)};
  if (!is_executable(settings.sudo)) {
    log::error("[updater] no authentication agent and no sudo at " + settings.sudo);
    return Error{std::string(kInstallFailed)};
  }
  std::optional<std::string> password = settings.password_prompt(kPasswordPromptText);
  if (!password) return Error{std::string(kAuthenticationFailed)};

  // The password reaches sudo on its standard input only, never on a command line. "-k" makes sudo
  // read it even with cached credentials, so the line never passes on to the package tool.
  std::vector<std::string> argv = {settings.sudo, "-k", "-S", "-p", "", "--"};
  argv.insert(argv.end(), settings.package_tool.begin(), settings.package_tool.end());
  argv.push_back(package);
  std::string input;
  input.reserve(password->size() + 1);
  input.append(*password).push_back('\n');
  OPENSSL_cleanse(password->data(), password->size());
  auto outcome = run_process(argv, input);
  OPENSSL_cleanse(input.data(), input.size());
  if (!outcome) {
    log::error("[updater] " + outcome.error().text);
    return Error{std::string(kInstallFailed)};
  }
  if (outcome->exit_code == 0) return Ok{};
  if (sudo_refused_password(outcome->output)) return Error{std::string(kAuthenticationFailed)};
  return install_failed(*outcome);
}

}  // namespace

Status install_deb(std::span<const std::uint8_t> package, const InstallSettings& settings) {
  auto file = TempPackage::write(package, settings.temp_dir);
  if (!file) return std::move(file).error();

  if (!is_executable(settings.pkexec)) return install_with_sudo(file->path(), settings);

  std::vector<std::string> argv = {settings.pkexec};
  argv.insert(argv.end(), settings.package_tool.begin(), settings.package_tool.end());
  argv.push_back(file->path());
  auto outcome = run_process(argv);
  if (!outcome) {
    log::error("[updater] " + outcome.error().text);
    return Error{std::string(kInstallFailed)};
  }
  switch (outcome->exit_code) {
    case 0:
      return Ok{};
    case kPkexecDismissed:
      return Error{std::string(kAuthenticationFailed)};
    case kPkexecNotAuthorized:
      if (outcome->output.find("No authentication agent found") != std::string::npos) {
        log::info("[updater] no authentication agent; asking for the password");
        return install_with_sudo(file->path(), settings);
      }
      if (outcome->output.find("Not authorized") != std::string::npos) {
        return Error{std::string(kAuthenticationFailed)};
      }
      return install_failed(*outcome);
    default:
      return install_failed(*outcome);
  }
}

}  // namespace skiffly::updater
