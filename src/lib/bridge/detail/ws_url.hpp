// The parts of a ws:// or wss:// URL that opening a connection needs.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace skiffly::bridge::detail {

struct WsUrl {
  bool secure = false;
  // For resolving and certificate checks: IPv6 literals without brackets.
  std::string host;
  bool host_is_name = true;
  std::string port;
  // Host header value as written in the URL, with its port if one was given.
  std::string host_header;
  // Path and query; "/" when the URL has no path.
  std::string target;
};

// Fails with a description for malformed URLs, other schemes and URLs without a host.
Result<WsUrl> parse_ws_url(std::string_view text);

}  // namespace skiffly::bridge::detail
