// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build metadata) and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace skiffly::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> pre_release;
  // Build metadata takes no part in the order.
  std::string build;

  // Leading "v" characters are ignored ("v1.0.4" is 1.0.4).
  static Result<Version> parse(std::string_view text);

  std::string text() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return std::is_eq(a <=> b); }
};

}  // namespace skiffly::updater
