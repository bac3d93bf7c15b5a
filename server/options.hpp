// The command line of skiffly-server: where to listen, the share page, and every limit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "cluster_settings.hpp"
#include "core/result.hpp"
#include "limits.hpp"

namespace skiffly::server {

struct server_options {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 8787};
  std::optional<std::filesystem::path> share_page;
  std::optional<std::string> signalling_url;
  std::optional<std::string> stun_url;      // "stun:host:port"
  std::optional<cluster_settings> cluster;  // run as one instance of many
  server_limits limits;
  bool help = false;
};

// The --help text: every option with its default.
std::string usage();

// Reads the arguments after the program name; the error says what is wrong with which one.
Result<server_options> parse_options(const std::vector<std::string>& args);

}  // namespace skiffly::server
