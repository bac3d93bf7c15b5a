// The STUN server a user or a server operator names in place of the built profile's.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace skiffly {

// "host:port" or a stun: URL ("stun:host" or "stun:host:port"), as "stun:host:port"; the host is
// a DNS name, an IPv4 address or an IPv6 address in brackets.
Result<std::string> check_stun_server(std::string_view text);

}  // namespace skiffly
