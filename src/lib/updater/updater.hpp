// The self-updater: asks the release endpoint for a newer version, downloads it, checks its
// minisign signature and installs it. Every operation blocks on the network or on the package
// tool, so callers run it off the main thread; an Updater is immutable and may be shared.
#pragma once

#include <optional>
#include <string>

#include "framework/json.hpp"
#include "framework/result.hpp"
#include "updater/installer.hpp"
#include "updater/manifest.hpp"

namespace skiffly::updater {

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoValidRelease =
    "Could not fetch a valid release JSON from the remote";

struct UpdaterConfig {
  std::string endpoint;
  // The minisign public-key file, base64-encoded.
  std::string pubkey;
  std::string current_version;
  Target target;
  InstallSettings install;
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

  // The update's file, once its signature has been verified.
  Result<Bytes> download(const Update& update) const;
  // Installs a verified file as the running copy's package kind.
  Status install(const Bytes& file) const;
  Status download_and_install(const Update& update) const;

 private:
  UpdaterConfig config_;
};

}  // namespace skiffly::updater
