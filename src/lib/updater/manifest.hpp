// The release manifest that the update endpoint serves, and the choice of download for
// the running copy's target.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "updater/version.hpp"

namespace skiffly::updater {

// What the running copy is: picks the download in a manifest's static form.
struct Target {
  std::string system;        // "linux"
  std::string architecture;  // "x86_64"
  // "deb" when installed from a Debian package; empty when unknown.
  std::string package_kind;

  // The platform keys to try, most specific first.
  std::vector<std::string> platform_keys() const;
};

// A manifest entry's fields as given; either may be missing.
struct PlatformEntry {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

struct Download {
  std::string url;
  // Base64 of the minisign signature file's text.
  std::string signature;
};

struct ReleaseManifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The static form: one entry per platform key. Absent in the dynamic form.
  std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
  // The dynamic form's download.
  PlatformEntry download;
  Json raw;

  // Fails with the reason when `body` is not a manifest.
  static Result<ReleaseManifest> decode(std::string_view body);

  // The first platform entry (static form) that has both fields, or the dynamic form's.
  Result<Download> download_for(const Target& target) const;
};

}  // namespace skiffly::updater
