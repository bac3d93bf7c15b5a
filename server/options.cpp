#include "options.hpp"

#include <charconv>

#include "framework/stun_server.hpp"
#include "page_policy.hpp"

namespace skiffly::server {
namespace {

Result<boost::asio::ip::tcp::endpoint> parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return Error{"--listen `" + text + "`: expected ADDRESS:PORT"};
  }
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return Error{"--listen `" + text + "`: `" + host + "` is not an IP address"};
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return Error{"--listen `" + text + "`: `" + port_text + "` is not a port number"};
  }
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace

Result<server_options> parse_options(const std::vector<std::string>& args) {
  server_options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg != "--listen" && arg != "--share-page" && arg != "--relay-window" &&
        arg != "--signalling-url" && arg != "--stun-url") {
      return Error{"unknown option `" + arg + "`"};
    }
    if (i + 1 >= args.size()) return Error{"option `" + arg + "` needs a value"};
    const std::string& value = args[++i];
    if (arg == "--listen") {
      auto endpoint = parse_endpoint(value);
      if (!endpoint) return std::move(endpoint).error();
      options.listen = *endpoint;
    } else if (arg == "--share-page") {
      options.share_page = value;
    } else if (arg == "--signalling-url") {
      auto url = parse_signalling_url(value);
      if (!url) return std::move(url).error();
      options.signalling_url = std::move(url.value());
    } else if (arg == "--stun-url") {
      auto url = check_stun_server(value);
      if (!url) return Error{"--stun-url: " + url.error().text};
      options.stun_url = std::move(url.value());
    } else {
      int window = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), window);
      if (value.empty() || error != std::errc{} || end != value.data() + value.size() ||
          window < 1 || window > 4096) {
        return Error{"--relay-window `" + value + "`: expected a number of packets from 1 to 4096"};
      }
      options.limits.relay_window = window;
    }
  }
  return options;
}

}  // namespace skiffly::server
