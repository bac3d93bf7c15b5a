// The command line of skiffly-server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "framework/result.hpp"
#include "shared_state.hpp"

namespace skiffly::server {

struct server_options {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 8787};
  std::optional<std::filesystem::path> share_page;
  std::optional<std::string> signalling_url;
  std::optional<std::string> stun_url;  // "stun:host:port"
  server_limits limits;
  bool help = false;
};

inline constexpr const char* kUsage =
    "usage: skiffly-server [--listen ADDRESS:PORT] [--share-page DIR] [--relay-window PACKETS]\n"
    "                      [--signalling-url URL] [--stun-url URL]\n"
    "  --listen ADDRESS:PORT   where to listen (default 127.0.0.1:8787; IPv6 as [::1]:8787)\n"
    "  --share-page DIR        the share page's build output, served at /quick and /assets/\n"
    "  --relay-window PACKETS  relay packets one sender may have in the server (default 64)\n"
    "  --signalling-url URL    the ws:// or wss:// URL the share page signals to (default: the\n"
    "                          server that served it)\n"
    "  --stun-url URL          the STUN server the share page uses, as stun:HOST:PORT (default:\n"
    "                          the built profile's)\n";

// Reads the arguments after the program name; the error says what is wrong with which one.
Result<server_options> parse_options(const std::vector<std::string>& args);

}  // namespace skiffly::server
