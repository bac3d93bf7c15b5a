// The recipient's share page as served over HTTP: its HTML entry at /quick and its assets
// under /assets/, read from one build output directory and never from outside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace skiffly::server {

struct share_page {
  std::filesystem::path root;                 // canonical
  std::filesystem::path entry;                // canonical path of index.html, or share.html
  std::optional<std::string> signalling_url;  // named in the page; else the page's own server
  std::optional<std::string> stun_url;        // named in the page; else the built profile's
};

// Checks the directory: it must exist and hold index.html or share.html.
Result<share_page> open_share_page(const std::filesystem::path& dir);

enum class lookup_status { found, not_found, refused };

struct page_lookup {
  lookup_status status = lookup_status::not_found;
  std::filesystem::path file;
  std::string_view content_type;
};

// Maps a request target ("/quick", "/assets/x.js?v=1") to a file of the page. Dot segments,
// empty segments, encoded separators and paths that resolve outside the directory (symbolic
// links included) are refused.
page_lookup lookup(const share_page& page, std::string_view target);

// The Content-Type for a file name, by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace skiffly::server
