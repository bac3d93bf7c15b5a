/*
 * Turns a request path into one of the embedded files, names its media type, unpacks it and writes
 * the policy text for HTML documents. The functions keep no state between calls. find_asset hands
 * back a pointer into the caller's table, so the table must outlive it.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

namespace skiffly {

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  auto lookup = [&](std::string_view key) -> const Asset* {
    for (const Asset& asset : table) {
      if (asset.path == key) return &asset;
    }
    return nullptr;
  };
  const std::string p(path);
  // For "/about" this tries "/about", "/about.html", "/about/index.html" and "/index.html" in that
  // order; the first hit wins. Null means that even "/index.html" is absent.
  for (const std::string& candidate :
       {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
    if (const Asset* asset = lookup(candidate)) return asset;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"},      {".txt", "text/plain"},
  };
  for (const Type& type : kTypes) {
    // The dot belongs to the suffix, so "a.mjs" does not match ".js".
    if (path.ends_with(type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room in `out` and comes back as the bytes written; a shorter result than
  // asset.size is an error too.
  size_t decoded = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.stored.size(), asset.stored.data(), &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return Error{"asset " + std::string(asset.path) + " could not be decompressed"};
  }
  return out;
}

std::string content_security_policy(std::string_view service_domain, std::string_view script_hash,
                                    std::string_view signalling_source) {
  const std::string d(service_domain);
  std::string policy = "default-src 'self'";
  // "*." does not cover the bare domain, so both are listed.
  policy += "; frame-src https://" + d + " https://*." + d;
  policy +=
      "; connect-src 'self' https://" + d + " https://*." + d + " wss://" + d + " wss://*." + d;
  // Must come before the next ";" so that the source joins connect-src.
  if (!signalling_source.empty()) policy += " " + std::string(signalling_source);
  policy += "; style-src 'self' 'unsafe-inline'";
  policy += "; script-src 'self' ";
  policy += script_hash;
  return policy;
}

}  // namespace skiffly
