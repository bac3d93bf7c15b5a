/*
 * Opens a URL with the desktop's default application once its text has matched one of the allowed
 * forms; open_url makes that check itself.
 */
#include "framework/opener.hpp"

#include <gio/gio.h>

#include <regex>
#include <string>

#include "handles/gobject_ptr.hpp"

namespace skiffly {

bool opener_allows(std::string_view url) {
  // The closing ".+" asks for one more character after the word character: "tel:1" fails, "tel:12"
  // passes.
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  if (std::regex_search(url.begin(), url.end(), pattern)) return true;
  // "mailto:?subject=...&body=...": header fields only, at least one of them.
  return url.starts_with("mailto:?") && url.size() > 8 && url.find('=') != std::string_view::npos;
}

Status open_url(std::string_view url) {
  if (!opener_allows(url)) {
    return Error{"Not allowed to open url " + std::string(url)};
  }
  GErrorPtr error;
  // A view need not end in the NUL that the C call relies on.
  const std::string owned(url);
  if (!g_app_info_launch_default_for_uri(owned.c_str(), nullptr, out_ptr(error))) {
    return Error{"Failed to open " + owned + ": " + error_text(error, "no handler")};
  }
  return Ok{};
}

}  // namespace skiffly
