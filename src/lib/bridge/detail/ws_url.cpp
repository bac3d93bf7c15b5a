/*
 * Turns the text of a ws or wss URL into the separate values a connection needs, or into an error
 * that quotes what was wrong.
 */
#include "bridge/detail/ws_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace skiffly::bridge::detail {

Result<WsUrl> parse_ws_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return Error{"invalid URL `" + std::string(text) + "`: " + parsed.error().message()};
  }
  const boost::urls::url_view& url = *parsed;
  WsUrl out;
  const std::string scheme = url.scheme();
  if (url.scheme_id() == boost::urls::scheme::ws) {
    out.secure = false;
  } else if (url.scheme_id() == boost::urls::scheme::wss) {
    out.secure = true;
  } else {
    return Error{"unsupported URL scheme `" + scheme + "`: expected ws or wss"};
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return Error{"URL `" + std::string(text) + "` has no host"};
  }
  // `[::1]` becomes `::1` here, while host_header below keeps the brackets.
  out.host = url.host_address();
  out.host_is_name = url.host_type() == boost::urls::host_type::name;
  out.port = url.has_port() && !url.port().empty() ? std::string(url.port())
                                                   : std::string(out.secure ? "443" : "80");
  out.host_header = url.encoded_host_and_port();
  out.target = url.encoded_path();
  if (out.target.empty()) out.target = "/";
  if (url.has_query()) {
    out.target += '?';
    out.target += url.encoded_query();
  }
  return out;
}

}  // namespace skiffly::bridge::detail
