/*
 * Puts a downloaded package and its signature into a fresh temporary folder, checks the package's
 * identity and runs the install helper on the two paths with raised rights. install_deb leads: it
 * tries pkexec first, and install_with_sudo takes over when pkexec is not executable or reports no
 * authentication agent. Both routes run the same command and share install_failed for exit
 * statuses with no more specific meaning. The folder belongs to a TempRelease held by install_deb,
 * so the files stay in place while the helper runs and are removed on return.
 */
#include "updater/installer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <utility>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "updater/deb_package.hpp"
#include "updater/install_helper.hpp"
#include "updater/process.hpp"

namespace skiffly::updater {
namespace {

// pkexec's exit statuses for its own failures (the tool's status is passed through otherwise).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// Loops because write may take only part of the bytes, and repeats a call that a signal
// interrupted. A return of 0 ends the loop as a failure, since repeating it might never make
// progress.
Status write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{std::strerror(errno)};
    written += static_cast<std::size_t>(n);
  }
  return Ok{};
}

// A private folder (mode 0700) with the package and its signature, for as long as this object
// lives.
class TempRelease {
 public:
  static Result<TempRelease> write(std::span<const std::uint8_t> package,
                                   std::string_view signature, const std::string& dir) {
    std::string base = dir;
    if (base.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    // mkdtemp replaces the six X's in this very buffer, so path holds the folder's real name
    // afterwards.
    std::string path = base + "/skiffly-update-XXXXXX";
    if (!::mkdtemp(path.data())) {
      return Error{std::string("could not create a temporary folder for the update: ") +
                   std::strerror(errno)};
    }
    // Owns the folder from here on, so each error return below also removes the folder and
    // whatever was written.
    TempRelease release(path);
    const std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
    for (const auto& [file, content] :
         {std::pair{release.package(), bytes}, std::pair{release.signature(), signature}}) {
      // O_EXCL makes the open fail if the name already exists, and mode 0600 keeps the file to its
      // owner.
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        return Error{std::string("could not write the update to a temporary file: ") +
                     std::strerror(errno)};
      }
      auto written = write_all(fd, content);
      // close can report a write error that write did not; an earlier error is kept.
      if (::close(fd) != 0 && written) written = Error{std::strerror(errno)};
      if (!written) {
        return Error{"could not write the update to a temporary file: " + written.error().text};
      }
    }
    return release;
  }

  // Empties the source's path, so that only the new object's destructor removes the folder.
  TempRelease(TempRelease&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  TempRelease(const TempRelease&) = delete;
  TempRelease& operator=(const TempRelease&) = delete;
  TempRelease& operator=(TempRelease&&) = delete;
  // The files go first because rmdir only removes an empty folder. A file that was never written
  // merely makes its unlink fail, which is ignored.
  ~TempRelease() {
    if (dir_.empty()) return;
    ::unlink(package().c_str());
    ::unlink(signature().c_str());
    ::rmdir(dir_.c_str());
  }
  // The ".deb" suffix lets the package tool take the file whatever checks its name.
  std::string package() const { return dir_ + "/update.deb"; }
  std::string signature() const { return dir_ + "/update.deb.minisig"; }

 private:
  explicit TempRelease(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// The last lines of a tool's output, enough to say why it failed.
std::string tail(const std::string& output) {
  // Counted in bytes, so the text may begin in the middle of a line: of 2500 bytes, the first 500
  // are dropped.
  constexpr std::size_t kMax = 2000;
  return output.size() <= kMax ? output : output.substr(output.size() - kMax);
}

// Turns a non-zero exit status into an error for both routes. A refusal by the helper carries its
// reason to the caller; for other statuses the output goes to the log and the caller gets a fixed
// text.
Status install_failed(const ProcessOutcome& outcome) {
  if (outcome.exit_code == kHelperRefused) {
    log::error("[updater] the install helper refused the update: " + tail(outcome.output));
    return Error{"the update was refused by the install helper: " + tail(outcome.output)};
  }
  log::error("[updater] package tool exited with status " + std::to_string(outcome.exit_code) +
             ": " + tail(outcome.output));
  return Error{std::string(kInstallFailed)};
}

// sudo's exit status alone does not tell a wrong password from a failed command, so its messages
// are searched.
bool sudo_refused_password(const std::string& output) {
  for (const char* sign : {"incorrect password", "no password was provided",
                           "a password is required", "Sorry, try again"}) {
    if (output.find(sign) != std::string::npos) return true;
  }
  return false;
}

Status install_with_sudo(const std::vector<std::string>& command, const InstallSettings& settings) {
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
  argv.insert(argv.end(), command.begin(), command.end());
  std::string input;
  // Makes room for the password and the newline at once, so that appending does not reallocate and
  // leave an unwiped copy in freed memory.
  input.reserve(password->size() + 1);
  input.append(*password).push_back('\n');
  OPENSSL_cleanse(password->data(), password->size());
  auto outcome = run_process(argv, input);
  // Wiped before the outcome is looked at, so the failure paths are covered as well.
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

Status install_deb(std::span<const std::uint8_t> package, std::string_view signature_file,
                   const DebRelease& release, const InstallSettings& settings) {
  auto files = TempRelease::write(package, signature_file, settings.temp_dir);
  if (!files) return std::move(files).error();

  // Checked here too, so that a package that is not the offered release asks for no password.
  auto identity = read_deb_identity(release.dpkg_deb, files->package());
  if (!identity) return std::move(identity).error();
  if (auto checked = check_deb_identity(*identity, release.package_name, release.offered_version,
                                        release.running_version);
      !checked) {
    log::error("[updater] " + checked.error().text);
    return checked;
  }

  // Our own paths and a version that has passed the version parser: nothing else of the
  // manifest's reaches the command line.
  const std::vector<std::string> command = {settings.helper, files->package(), files->signature(),
                                            release.offered_version};
  if (!is_executable(settings.pkexec)) return install_with_sudo(command, settings);

  std::vector<std::string> argv = {settings.pkexec};
  argv.insert(argv.end(), command.begin(), command.end());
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
      // Status 127 covers several failures, so the output decides. Only this message leads to the
      // password prompt; "Not authorized" ends as an authentication failure, and any other 127 is
      // treated as a failed install.
      if (outcome->output.find("No authentication agent found") != std::string::npos) {
        log::info("[updater] no authentication agent; asking for the password");
        return install_with_sudo(command, settings);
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
