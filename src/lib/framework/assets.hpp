// The page's files, Brotli-compressed at build time and compiled into the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace skiffly {

struct Asset {
  std::string_view path;                 // "/index.html", "/assets/index-X.js"
  std::span<const std::uint8_t> stored;  // Brotli
  std::size_t size;                      // decompressed
};

// The table generated from the page build, and the script module's digest in
// content-security-policy form ("'sha256-...'").
std::span<const Asset> embedded_assets();
std::string_view embedded_script_hash();

// The asset that answers a request for `path`: the path itself, then path + ".html",
// path + "/index.html", and finally "/index.html".
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

std::string_view content_type_for(std::string_view path);

Result<std::string> decompress(const Asset& asset);

// The policy sent with every HTML document: the fixed directives for `service_domain`, and a
// script-src that admits our own origin's module with its digest.
// `signalling_source` (the user's signalling server, when it is not the service's) joins
// connect-src.
std::string content_security_policy(std::string_view service_domain, std::string_view script_hash,
                                    std::string_view signalling_source = {});

}  // namespace skiffly
