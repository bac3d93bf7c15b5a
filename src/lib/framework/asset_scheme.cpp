/*
 * Answers WebKit's requests on the host's own scheme. serve() passes the bulk path to the handler
 * in AssetScheme; for other paths it finds the embedded asset, decompresses it and replies with a
 * stream and headers, or ends in fail(). The AssetScheme given to register_asset_scheme() reaches
 * each serve() call as untyped user data, by pointer, so a later change to it shows in the next
 * request.
 */
#include "framework/asset_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "core/log.hpp"
#include "framework/assets.hpp"
#include "framework/page_bridge.hpp"
#include "handles/gobject_ptr.hpp"
#include "skiffly/settings.hpp"

namespace skiffly {
namespace {

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  const GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, text.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::string_view(path) == kBulkPath) {
    const auto* scheme = static_cast<const AssetScheme*>(data);
    if (!scheme || !scheme->bulk) return fail(request, G_IO_ERROR_NOT_FOUND, "not found");
    return scheme->bulk(request);
  }
  // A request without a path is looked up as "/".
  const Asset* asset = find_asset(embedded_assets(), path ? path : "/");
  if (!asset) return fail(request, G_IO_ERROR_NOT_FOUND, "not found");
  Result<std::string> body = decompress(*asset);
  if (!body) {
    log::error("[assets] " + body.error().text);
    return fail(request, G_IO_ERROR_FAILED, body.error().text);
  }
  // Taken before the move below empties the body.
  const gsize size = body->size();
  // On the heap because WebKit may read the stream after serve() has returned. The bytes point
  // into this string without copying it, and their free function deletes it with the last
  // reference.
  auto* owned = new std::string(std::move(body).value());
  const GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  const std::string content_type(content_type_for(asset->path));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // An exact match: a type with a parameter, such as "text/html; charset=utf-8", would go out
  // without the policy.
  if (content_type == "text/html") {
    const auto* scheme = static_cast<const AssetScheme*>(data);
    const std::string policy = content_security_policy(
        settings::kServiceDomain, embedded_script_hash(), scheme ? scheme->signalling_source : "");
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetScheme* scheme) {
  // The null destroy callback leaves the scheme with the caller. The const_cast only fits the
  // untyped pointer; serve() reads it back as const.
  webkit_web_context_register_uri_scheme(context, kAssetScheme, &serve,
                                         const_cast<AssetScheme*>(scheme), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

}  // namespace skiffly
