// Which local addresses ICE should gather on when nobody said.
#pragma once

#include <string>
#include <vector>

namespace skiffly::rtc {

// Whether an interface other than loopback is up with an IP address.
bool has_non_loopback_interface();

// `configured` when given; else nothing (ICE's own choice), or 127.0.0.1 on a machine with only
// loopback, which libnice would otherwise skip, leaving no candidate at all.
std::vector<std::string> gathering_addresses(const std::vector<std::string>& configured);

}  // namespace skiffly::rtc
