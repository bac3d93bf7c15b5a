#include "updater/install_helper.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/deb_package.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace skiffly::updater {
namespace {

// A minisign signature file is a few hundred bytes; a trusted comment may make it longer.
constexpr std::size_t kMaxSignatureBytes = 4096;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a file of the user's once, through one descriptor: no link is followed at its last
// step, and only a regular file of at most `max` bytes is read (a FIFO or a device is not
// waited on).
Result<std::string> read_once(const std::string& path, std::size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Error{errno_text("could not open " + path)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{errno_text("could not inspect " + path)};
  if (!S_ISREG(st.st_mode)) return Error{path + " is not a regular file"};
  if (static_cast<std::uint64_t>(st.st_size) > max) {
    return Error{path + " is larger than " + std::to_string(max) + " bytes"};
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{errno_text("could not read " + path)};
    if (n == 0) break;
    // The file may be growing while it is read.
    if (bytes.size() + static_cast<std::size_t>(n) > max) {
      return Error{path + " is larger than " + std::to_string(max) + " bytes"};
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// A folder of this process's own (mode 0700) inside a parent that no one else can rearrange,
// removed with its one file at the end.
class PrivateFolder {
 public:
  static Result<PrivateFolder> make(const std::string& root) {
    struct stat parent {};
    if (::lstat(root.c_str(), &parent) != 0) return Error{errno_text("no folder " + root)};
    const bool owned = parent.st_uid == 0 || parent.st_uid == ::geteuid();
    const bool others_write = (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISDIR(parent.st_mode) || !owned || (others_write && !(parent.st_mode & S_ISVTX))) {
      return Error{root + " is not a safe place for the update"};
    }
    std::string path = root + "/skiffly-install-XXXXXX";
    if (!::mkdtemp(path.data())) return Error{errno_text("could not make a private folder")};
    return PrivateFolder(path);
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    ::unlink(package().c_str());
    ::rmdir(path_.c_str());
  }
  std::string package() const { return path_ + "/update.deb"; }

  // Writes the copy that will be verified and installed; it must not exist yet.
  Status write_package(std::string_view bytes) const {
    Fd fd(::open(package().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Error{errno_text("could not write the private copy")};
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error{errno_text("could not write the private copy")};
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return Error{errno_text("could not write the private copy")};
    return Ok{};
  }

 private:
  explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<HelperRequest> parse_helper_arguments(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    return Error{"usage: skiffly-install-update PACKAGE.deb SIGNATURE.minisig VERSION"};
  }
  for (const auto& path : {args[0], args[1]}) {
    if (path.empty() || path.front() != '/') return Error{"not an absolute path: " + path};
  }
  auto version = Version::parse(args[2]);
  if (!version || version->text() != args[2]) return Error{"not a version: " + args[2]};
  return HelperRequest{args[0], args[1], args[2]};
}

Result<ProcessOutcome> install_verified_update(const HelperRequest& request,
                                               const HelperSettings& settings) {
  auto key = PublicKey::from_setting(settings.pubkey);
  if (!key) return std::move(key).error();
  auto signature_text = read_once(request.signature_path, kMaxSignatureBytes);
  if (!signature_text) return std::move(signature_text).error();
  auto signature = Signature::parse(*signature_text);
  if (!signature) return std::move(signature).error();

  auto folder = PrivateFolder::make(settings.work_root);
  if (!folder) return std::move(folder).error();
  auto package = read_once(request.package_path, settings.max_package_bytes);
  if (!package) return std::move(package).error();
  if (auto written = folder->write_package(*package); !written) return std::move(written).error();

  // From here on only the private copy counts: the bytes verified are the bytes written there.
  if (auto verified = verify(*key, *signature, as_bytes(*package)); !verified) {
    return std::move(verified).error();
  }
  if (!is_deb_package(as_bytes(*package))) return Error{"the update is not a Debian package"};
  auto identity = read_deb_identity(settings.dpkg_deb, folder->package());
  if (!identity) return std::move(identity).error();
  if (auto checked = check_deb_identity(*identity, settings.package_name, request.offered_version,
                                        settings.installed_version);
      !checked) {
    return std::move(checked).error();
  }
  return run_process({settings.dpkg, "-i", folder->package()});
}

}  // namespace skiffly::updater
