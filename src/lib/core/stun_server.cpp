#include "core/stun_server.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace skiffly {
namespace {

// A stun: URL without a port means the protocol's own.
constexpr unsigned kDefaultStunPort = 3478;

// A DNS name or IPv4 address, or an IPv6 address in brackets.
bool plain_stun_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return std::ranges::all_of(host.substr(1, host.size() - 2), [](char c) {
      return std::isxdigit(uint8_t(c)) || c == ':' || c == '.';
    });
  }
  return !host.empty() && host.size() <= 253 && std::ranges::all_of(host, [](char c) {
    return std::isalnum(uint8_t(c)) || c == '.' || c == '-';
  });
}

}  // namespace

Result<std::string> check_stun_server(std::string_view text) {
  const Error wrong{"STUN server `" + std::string(text) +
                    "` must be HOST:PORT or a stun: URL (stun:HOST or stun:HOST:PORT)"};
  const bool url = text.starts_with("stun:");
  std::string_view rest = url ? text.substr(5) : text;
  // The port follows the last colon outside an IPv6 address's brackets.
  const auto colon = rest.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos;
  if (!has_port && !url) return wrong;
  const std::string_view host = has_port ? rest.substr(0, colon) : rest;
  unsigned port = kDefaultStunPort;
  if (has_port) {
    const std::string_view digits = rest.substr(colon + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        port < 1 || port > 65535) {
      return wrong;
    }
  }
  if (!plain_stun_host(host)) return wrong;
  return "stun:" + std::string(host) + ":" + std::to_string(port);
}

}  // namespace skiffly
