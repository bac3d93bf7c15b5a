// Serves the embedded page over the host's own URI scheme, secure and CORS-enabled, with the
// content security policy on HTML documents.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace skiffly {

inline constexpr const char* kAssetScheme = "skiffly";
inline constexpr const char* kPageUrl = "skiffly://app/index.html";
inline constexpr const char* kPageOrigin = "skiffly://app";

// Takes the page's bulk command requests (see page_bridge.hpp); none are served while it is empty.
using BulkHandler = std::function<void(WebKitURISchemeRequest*)>;

struct AssetScheme {
  BulkHandler bulk;
  // The signalling server's scheme, host and port, allowed in the content policy.
  std::string signalling_source;
};

// `scheme` must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const AssetScheme* scheme);

}  // namespace skiffly
