/*
 * Chooses the addresses ICE gathers on by walking the system's interface list, with IPv4 loopback
 * as the fallback when no other interface is up.
 */
#include "rtc/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace skiffly::rtc {

bool has_non_loopback_interface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // unknown: let ICE look for itself
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs leaves this null for an interface without an address.
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    found = (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK);
  }
  freeifaddrs(list);
  return found;
}

std::vector<std::string> gathering_addresses(const std::vector<std::string>& configured) {
  if (!configured.empty()) return configured;
  if (has_non_loopback_interface()) return {};
  return {"127.0.0.1"};
}

}  // namespace skiffly::rtc
