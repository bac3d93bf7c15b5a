/*
 * Checks the signalling URL from the command line and builds what the share page is served with:
 * its content policy, its security headers and the meta elements its script can read. The
 * connect-src part of the policy comes either from the origin of a URL that parse_signalling_url()
 * accepted or, without one, from the request's Host. Text from outside passes a filter first:
 * plain_host() before it enters the policy, attribute_escaped() before it enters the HTML.
 */
#include "page_policy.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

namespace skiffly::server {

Result<std::string> parse_signalling_url(std::string_view text) {
  const auto parsed = boost::urls::parse_absolute_uri(text);
  const std::string quoted = "--signalling-url `" + std::string(text) + "`: ";
  if (!parsed) return Error{quoted + "not a URL"};
  if (parsed->scheme() != "ws" && parsed->scheme() != "wss") {
    return Error{quoted + "expected a ws:// or wss:// URL"};
  }
  if (!parsed->has_authority() || parsed->host().empty()) return Error{quoted + "no host"};
  // User information would otherwise be published, since the URL is written into the page.
  if (parsed->has_userinfo()) return Error{quoted + "credentials do not belong in it"};
  return std::string(parsed->buffer());
}

namespace {

// The scheme, host and port of a URL: what a content policy's source names.
std::string origin_of(const std::string& url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  // An empty origin leaves connect-src without sources, which allows no connection at all.
  if (!parsed) return {};
  std::string origin =
      std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
  return origin;
}

// The Host header is the client's text, and a space or semicolon in it would add sources or
// directives to the policy. Colons and brackets are let through for ports and IPv6 literals.
bool plain_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

// Quotes end the attribute, so they must be escaped; the ampersand is too, so that a query string
// is not read as character references. Single quotes may stay because with_meta() uses double
// ones.
std::string attribute_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string page_content_policy(const std::optional<std::string>& signalling_url,
                                std::string_view host) {
  std::string connect;
  if (signalling_url) {
    connect = origin_of(*signalling_url);
  } else {
    // 'self' covers ws: and wss: on the page's own host in current browsers; the explicit
    // sources cover those that read it as http: and https: only.
    connect = "'self'";
    if (plain_host(host)) {
      connect += " ws://" + std::string(host) + " wss://" + std::string(host);
    }
  }
  // default-src does not cover base-uri, form-action or frame-ancestors, so each is closed by
  // name.
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "connect-src " +
         connect + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

void set_page_headers(boost::beast::http::fields& fields, const std::string& policy) {
  fields.set("Content-Security-Policy", policy);
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set("X-Frame-Options", "DENY");
  fields.set("Cross-Origin-Opener-Policy", "same-origin");
}

namespace {

// Inserts right after the six characters of the head tag, so of two calls the later one's element
// comes first. Without an exact match the element goes before the whole text.
std::string with_meta(std::string html, std::string_view name, std::string_view content) {
  const std::string meta =
      "<meta name=\"" + std::string(name) + "\" content=\"" + attribute_escaped(content) + "\">";
  const auto head = html.find("<head>");
  if (head != std::string::npos) return html.insert(head + 6, meta);
  return meta + html;
}

}  // namespace

std::string with_signalling_meta(std::string html, std::string_view signalling_url) {
  return with_meta(std::move(html), kSignallingMeta, signalling_url);
}

std::string with_stun_meta(std::string html, std::string_view stun_url) {
  return with_meta(std::move(html), kStunMeta, stun_url);
}

}  // namespace skiffly::server
