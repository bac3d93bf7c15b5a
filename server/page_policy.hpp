// What the share page is served with: the address of the signalling server it talks to (named
// in the page when the server is told one) and the headers that keep the page to itself: a
// content policy that loads nothing from elsewhere and connects only to that server, no
// referrer (the link's fragment holds the key, but a path or query must not leak either), no
// framing and no type sniffing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "core/result.hpp"

namespace skiffly::server {

// The name of the page's meta element that carries the signalling URL.
inline constexpr std::string_view kSignallingMeta = "skiffly-signalling-url";

// A ws:// or wss:// URL without credentials or fragment, as given to --signalling-url.
Result<std::string> parse_signalling_url(std::string_view text);

// The content policy: the page's own scripts and styles only, and connections to the named
// signalling server, or to the server that served the page (`host` is the request's Host
// header; one that is not a plain host[:port] is left out).
std::string page_content_policy(const std::optional<std::string>& signalling_url,
                                std::string_view host);

// Sets the policy and the other security headers on a response.
void set_page_headers(boost::beast::http::fields& fields, const std::string& policy);

// The page's HTML with a meta element naming the signalling URL, placed first in its head.
std::string with_signalling_meta(std::string html, std::string_view signalling_url);

// The name of the page's meta element that carries the STUN server's URL.
inline constexpr std::string_view kStunMeta = "skiffly-stun-url";

// The page's HTML with a meta element naming the STUN server, placed first in its head.
std::string with_stun_meta(std::string html, std::string_view stun_url);

}  // namespace skiffly::server
