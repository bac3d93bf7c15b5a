/*
 * Parses semantic versions and orders them. Version::parse cuts the text from the right, first
 * build metadata, then pre-release identifiers, and reads three numbers from what is left. The
 * order compares those numbers, then the pre-release identifiers one by one; since parse has
 * refused leading zeros, numeric identifiers can be compared by length and need no conversion.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace skiffly::updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Refuses "01" and numbers beyond 64 bits, such as 18446744073709551616, for which from_chars
// reports an error. `whole` is used only for the message.
Result<std::uint64_t> number(std::string_view part, std::string_view whole) {
  std::uint64_t value = 0;
  if (!all_digits(part) || (part.size() > 1 && part[0] == '0') ||
      std::from_chars(part.data(), part.data() + part.size(), value).ec != std::errc{}) {
    return Error{"invalid version `" + std::string(whole) + "`: expected MAJOR.MINOR.PATCH"};
  }
  return value;
}

// Keeps empty parts: "a..b" gives three and "" gives one, so the callers' checks can refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numbers rank below words. "9" comes before "10" by length, where a text comparison would say the
// opposite.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a), b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Numeric identifiers have no leading zeros, so length orders them first.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  const std::string_view whole = text;
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  const auto invalid = [&](std::string_view why) {
    return Error{"invalid version `" + std::string(whole) + "`: " + std::string(why)};
  };

  Version version;
  // Build metadata goes first because it may contain a dash: "1.0.0+a-b" has no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!valid_identifier(id)) return invalid("invalid build metadata");
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Splits at the first dash; later ones belong to an identifier, so "1.0.0-a-b" has the single
  // identifier "a-b".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!valid_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) {
        return invalid("invalid pre-release identifier");
      }
      version.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return invalid("expected MAJOR.MINOR.PATCH");
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = number(core[i], whole);
    if (!value) return std::move(value).error();
    *fields[i] = *value;
  }
  return version;
}

// For a parsed version this is the normal form, without a leading "v", which parse reads back to
// an equal version.
std::string Version::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; std::is_neq(c)) return c;
  if (auto c = a.minor <=> b.minor; std::is_neq(c)) return c;
  if (auto c = a.patch <=> b.patch; std::is_neq(c)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // At least one side is a release here: if it is b, then a is equal or less; otherwise a alone
    // is the release and ranks higher.
    return b.pre_release.size() == 0
               ? (a.pre_release.empty() ? std::strong_ordering::equal : std::strong_ordering::less)
               : std::strong_ordering::greater;
  }
  const auto n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); std::is_neq(c)) return c;
  }
  // With a shared start, fewer identifiers rank lower: "1.0.0-alpha" comes before "1.0.0-alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace skiffly::updater
