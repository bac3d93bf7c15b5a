// Serves the embedded page over the host's own URI scheme, secure and CORS-enabled, with the
// content security policy on HTML documents.
#pragma once

#include <webkit2/webkit2.h>

namespace skiffly {

inline constexpr const char* kAssetScheme = "skiffly";
inline constexpr const char* kPageUrl = "skiffly://app/index.html";
inline constexpr const char* kPageOrigin = "skiffly://app";

void register_asset_scheme(WebKitWebContext* context);

}  // namespace skiffly
