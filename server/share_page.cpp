/*
 * Maps request targets to files of the share page. open_share_page() fixes the canonical root and
 * the entry file once; lookup() then splits and checks each target, answers the entry for the
 * quick path, and hands paths under assets to found(), which resolves them on disk and checks that
 * they stay under the root.
 */
#include "share_page.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

namespace skiffly::server {
namespace fs = std::filesystem;

namespace {

// Compares whole path components, so both paths must be canonical. With root /srv/page,
// /srv/page/assets/a.js is inside; /srv/page2/a.js is not, though it shares the text prefix, and
// neither is the root itself.
bool inside(const fs::path& root, const fs::path& candidate) {
  const auto mismatch = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return mismatch.first == root.end() && mismatch.second != candidate.end();
}

page_lookup found(const share_page& page, const fs::path& relative) {
  std::error_code ec;
  // Resolves symbolic links before the check, so a link that leads out of the root is refused. It
  // also fails for a missing file, which becomes not_found.
  const fs::path file = fs::canonical(page.root / relative, ec);
  if (ec) return {lookup_status::not_found};
  if (!inside(page.root, file)) return {lookup_status::refused};
  if (!fs::is_regular_file(file, ec)) return {lookup_status::not_found};
  return {lookup_status::found, file, content_type_for(file)};
}

}  // namespace

Result<share_page> open_share_page(const fs::path& dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(root, ec)) {
    return Error{"share page directory `" + dir.string() + "` does not exist"};
  }
  // The order matters: index.html wins when both files exist.
  for (const char* name : {"index.html", "share.html"}) {
    const fs::path entry = root / name;
    if (fs::is_regular_file(entry, ec)) return share_page{root, fs::canonical(entry, ec)};
  }
  return Error{"share page directory `" + dir.string() +
               "` holds neither index.html nor share.html"};
}

page_lookup lookup(const share_page& page, std::string_view target) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) return {lookup_status::refused};
  std::vector<std::string> segments;
  // Segments come out percent-decoded, so the checks below see %2e%2e as ".." and %2F as a slash
  // within one segment.
  for (const auto& segment : url->segments()) segments.emplace_back(segment);
  for (const auto& segment : segments) {
    // The explicit length 3 keeps the NUL in the set; without it the view would end before that
    // character.
    if (segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return {lookup_status::refused};
    }
  }
  // Matches /quick and /quick/; a query string is not part of the segments and changes nothing.
  if (segments == std::vector<std::string>{"quick"} ||
      segments == std::vector<std::string>{"quick", ""}) {
    return {lookup_status::found, page.entry, content_type_for(page.entry)};
  }
  if (segments.size() < 2 || segments.front() != "assets") return {lookup_status::not_found};
  fs::path relative;
  for (const auto& segment : segments) {
    // Refuses /assets/ and /assets//a.js, whose empty segments name no file.
    if (segment.empty()) return {lookup_status::refused};
    relative /= segment;
  }
  return found(page, relative);
}

std::string_view content_type_for(const fs::path& file) {
  // Keep the size equal to the number of rows: a spare row would have an empty suffix, which
  // matches files without an extension.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // Only the last extension counts, and case matters: app.js.map is JSON, while A.PNG falls
  // through to the default.
  const std::string extension = file.extension().string();
  for (const auto& [suffix, type] : kTypes) {
    if (suffix == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace skiffly::server
