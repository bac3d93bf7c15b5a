/*
 * Ties a signed comment to the download it came with. check_trusted_comment looks up the file and
 * version fields and compares them with the name and version the caller expects; a field that is
 * absent passes. url_file_name derives such a name from the download's URL.
 */
#include "updater/trusted_comment.hpp"

#include <optional>

#include "updater/version.hpp"

namespace skiffly::updater {
namespace {

// The value of the first "key:value" field (fields are separated by tabs).
std::optional<std::string_view> field(std::string_view comment, std::string_view key) {
  while (true) {
    const auto end = comment.find('\t');
    const auto item = comment.substr(0, end);
    // The colon must follow the key directly, so looking up "file" skips "filename:x".
    if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == ':') {
      return item.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(end + 1);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_file_name(std::string_view url) {
  // The query and fragment go first, as they may hold slashes too.
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  // A URL that ends with its host has no file name; without this check the host itself would be
  // returned.
  if (url.find('/', scheme + 3) == std::string_view::npos) return {};
  const auto last = url.substr(url.rfind('/') + 1);
  std::string name;
  for (std::size_t i = 0; i < last.size(); ++i) {
    // Needs two characters after the percent sign. "a%20b" gives 2 * 16 + 0 = 32, a space; "50%"
    // stays as it is.
    const int high = i + 2 < last.size() && last[i] == '%' ? hex_digit(last[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(last[i + 2]) : -1;
    if (low >= 0) {
      name += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      name += last[i];
    }
  }
  return name;
}

Status check_trusted_comment(std::string_view comment, std::string_view file_name,
                             std::string_view offered_version) {
  if (const auto file = field(comment, "file"); file && *file != file_name) {
    return Error{"the update's signature is for the file " + std::string(*file) + ", not " +
                 std::string(file_name)};
  }
  if (const auto version = field(comment, "version")) {
    auto signed_version = Version::parse(*version);
    auto offered = Version::parse(offered_version);
    // Compares parsed versions, so "v1.0.4" matches "1.0.4"; text that does not parse counts as a
    // mismatch.
    if (!signed_version || !offered || !(*signed_version == *offered)) {
      return Error{"the update's signature is for version " + std::string(*version) +
                   ", not the offered " + std::string(offered_version)};
    }
  }
  return Ok{};
}

}  // namespace skiffly::updater
