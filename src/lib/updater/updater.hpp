// The self-updater: asks the release endpoint for a newer version, downloads it, checks its
// minisign signature and installs it. Every operation blocks on the network or on the package
// tool, so callers run it off the main thread; an Updater is immutable and may be shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "updater/installer.hpp"
#include "updater/manifest.hpp"

namespace skiffly::updater {

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoValidRelease =
    "Could not fetch a valid release JSON from the remote";

// How much the release server may send, and for how long.
struct DownloadLimits {
  std::size_t manifest_bytes = std::size_t{1} << 20;
  std::chrono::milliseconds manifest_time{60000};
  std::size_t package_bytes = std::size_t{256} << 20;
  std::chrono::milliseconds package_time{30 * 60000};
};

struct UpdaterConfig {
  std::string endpoint;
  // The minisign public-key file, base64-encoded.
  std::string pubkey;
  std::string current_version;
  // The Debian package that an update must be.
  std::string package_name;
  Target target;
  InstallSettings install;
  DownloadLimits limits;
  // Reads a package's control data.
  std::string dpkg_deb = "/usr/bin/dpkg-deb";
};

// A newer release than the running one, and where to get it.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  Download download;
  Json raw;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  const UpdaterConfig& config() const { return config_; }
  std::string user_agent() const;

  // Nothing when the endpoint offers no newer version.
  Result<std::optional<Update>> check() const;

  // The update's file, once its signature (and what its trusted comment says) has been
  // verified.
  Result<Bytes> download(const Update& update) const;
  // Installs a verified file as the running copy's package kind, once the package says it is
  // the offered version. The root side verifies the file once more before it installs it.
  Status install(const Update& update, const Bytes& file) const;
  Status download_and_install(const Update& update) const;

 private:
  UpdaterConfig config_;
};

}  // namespace skiffly::updater
