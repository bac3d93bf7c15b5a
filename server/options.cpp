/*
 * Turns the command line into server_options and builds the usage text, both from one table of
 * limits. Each row ties a flag to its range and to a getter and setter for one field of
 * server_limits, so usage can read the defaults and parse_options can write values without naming
 * the fields. parse_options walks the arguments once, hands each value to the parser for its
 * option and returns the first error it meets; what is not given keeps its default.
 */
#include "options.hpp"

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>

#include "core/stun_server.hpp"
#include "page_policy.hpp"

namespace skiffly::server {
namespace {

// Splits at the last colon, because an IPv6 address has colons of its own: [::1]:8787 gives [::1]
// and 8787, and the brackets are then removed. The host must be a literal address; names are not
// resolved.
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
  // The digits must fill the whole text, so 80x is refused, as are an empty port and 65536. Port 0
  // passes.
  if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return Error{"--listen `" + text + "`: `" + port_text + "` is not a port number"};
  }
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

// A whole number, with an optional K, M or G (KiB, MiB, GiB) for sizes.
std::optional<std::uint64_t> parse_number(const std::string& text, bool size) {
  std::uint64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  std::uint64_t unit = 1;
  // The suffix is cut off by moving last back, so 64K is read as 64 and multiplied by 1024. For a
  // count or a time the letter stays in the text, and the number is refused below.
  if (size && !text.empty()) {
    switch (text.back()) {
      case 'K':
        unit = kKiB;
        --last;
        break;
      case 'M':
        unit = kMiB;
        --last;
        break;
      case 'G':
        unit = 1024 * kMiB;
        --last;
        break;
      default:
        break;
    }
  }
  const auto [end, error] = std::from_chars(first, last, value);
  if (first == last || error != std::errc{} || end != last) return std::nullopt;
  // Dividing the maximum avoids the overflow that computing value * unit first would risk: with G,
  // the largest number that passes is 17179869183.
  if (value > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return value * unit;
}

enum class kind { count, bytes, seconds };

// One row of the limits table. min and max are inclusive and in plain units, bytes or seconds for
// those kinds; get and set hide the field's type, so that size_t, int32_t and seconds fields fit
// one vector.
struct limit_option {
  const char* name;
  kind type;
  std::uint64_t min;
  std::uint64_t max;
  const char* help;
  std::function<std::uint64_t(const server_limits&)> get;
  std::function<void(server_limits&, std::uint64_t)> set;
};

// Builds a row from a pointer to a server_limits member, from which T is deduced. The closures
// capture only that pointer and are given the object to work on, so one row serves both the
// defaults in usage and the options being parsed.
template <class T>
limit_option option(const char* name, kind type, std::uint64_t min, std::uint64_t max,
                    const char* help, T server_limits::*field) {
  return {name,
          type,
          min,
          max,
          help,
          [field](const server_limits& l) -> std::uint64_t {
            if constexpr (std::is_same_v<T, std::chrono::seconds>) {
              return static_cast<std::uint64_t>((l.*field).count());
            } else {
              return static_cast<std::uint64_t>(l.*field);
            }
          },
          [field](server_limits& l, std::uint64_t value) {
            if constexpr (std::is_same_v<T, std::chrono::seconds>) {
              l.*field = std::chrono::seconds(value);
            } else {
              // relay_window has 32 bits, so the cast relies on parse_options having checked the
              // value against the row's max, 4096 there.
              l.*field = static_cast<T>(value);
            }
          }};
}

// The table is built on the first call and then kept, so parse_options can hold a pointer to a
// row. A new limit needs a field in server_limits and a row here; usage and parsing follow from
// the row.
const std::vector<limit_option>& limit_options() {
  constexpr std::uint64_t G = 1024 * kMiB;
  static const std::vector<limit_option> options = {
      option("--max-connections", kind::count, 1, 1'000'000, "connections open at once",
             &server_limits::max_connections),
      option("--max-connections-per-address", kind::count, 1, 1'000'000,
             "connections from one IPv4 address or IPv6 /64",
             &server_limits::max_connections_per_address),
      option("--calls-per-minute", kind::count, 1, 1'000'000,
             "calls (offers to an id not yet called) per address and minute",
             &server_limits::calls_per_minute),
      option("--calls-per-id", kind::count, 1, 100'000,
             "callers one id takes; calls one connection keeps open", &server_limits::calls_per_id),
      option("--ids-per-connection", kind::count, 1, 100'000, "ids one connection logs in",
             &server_limits::ids_per_connection),
      option("--text-max", kind::bytes, 64, 16 * kMiB, "largest signalling message",
             &server_limits::text_max),
      option("--binary-max", kind::bytes, kRelayHeaderBytes + 1, 64 * kMiB,
             "largest relay packet, header included", &server_limits::binary_max),
      option("--read-memory", kind::bytes, kMiB, 64 * G,
             "all read buffers beyond 16 KiB each; readers wait past it",
             &server_limits::read_memory),
      option("--signal-queue", kind::bytes, 64 * kKiB, G,
             "signalling bytes queued for one connection; its sender is closed past it",
             &server_limits::signal_queue),
      option("--signal-memory", kind::bytes, kMiB, 64 * G,
             "signalling bytes queued in all; senders wait past it", &server_limits::signal_memory),
      option("--relay-per-connection", kind::bytes, kMiB, 64 * G,
             "relay bytes one sending connection has in the server; it waits past it",
             &server_limits::relay_per_connection),
      option("--relay-memory", kind::bytes, kMiB, 64 * G,
             "relay bytes in the server in all; senders wait past it",
             &server_limits::relay_memory),
      option("--relay-queue", kind::bytes, kMiB, 64 * G,
             "relay bytes queued for one connection; a sender past it is closed",
             &server_limits::relay_queue),
      option("--relay-window", kind::count, 1, 4096,
             "relay packets one sender may have in the server (its budget)",
             &server_limits::relay_window),
      option("--write-timeout", kind::seconds, 1, 86400,
             "a connection whose write makes no progress this long is closed",
             &server_limits::write_timeout),
      option("--read-timeout", kind::seconds, 1, 86400, "a large message must arrive within this",
             &server_limits::read_timeout),
      option("--idle-timeout", kind::seconds, 1, 86400,
             "a connection silent this long (pings unanswered) is closed",
             &server_limits::idle_timeout),
      option("--handshake-timeout", kind::seconds, 1, 86400,
             "for the HTTP request and the WebSocket handshake", &server_limits::handshake_timeout),
  };
  return options;
}

// Prints a size in M or K only when that divides it exactly, so nothing is rounded: 65536 becomes
// 64K and 1572864 becomes 1536K. There is no G form, so 64 GiB shows as 65536M.
std::string shown(kind type, std::uint64_t value) {
  if (type == kind::seconds) return std::to_string(value) + " s";
  if (type == kind::count) return std::to_string(value);
  if (value % kMiB == 0) return std::to_string(value / kMiB) + "M";
  if (value % kKiB == 0) return std::to_string(value / kKiB) + "K";
  return std::to_string(value);
}

}  // namespace

std::string usage() {
  std::string text =
      "usage: skiffly-server [--listen ADDRESS:PORT] [--share-page DIR] [--signalling-url URL]\n"
      "                      [--stun-url URL] [--cluster nats://HOST:PORT] [LIMIT VALUE]...\n"
      "  --listen ADDRESS:PORT   where to listen (default 127.0.0.1:8787; IPv6 as [::1]:8787)\n"
      "  --share-page DIR        the share page's build output, served at /quick and /assets/\n"
      "  --signalling-url URL    the ws:// or wss:// URL the share page signals to (default: the\n"
      "                          server that served it)\n"
      "  --stun-url URL          the STUN server the share page uses, as stun:HOST:PORT (default:\n"
      "                          the built profile's)\n"
      "  --cluster URL           run as one instance of a cluster whose instances meet at this\n"
      "                          NATS server, as nats://HOST:PORT (default: alone)\n"
      "limits (sizes in bytes, or with K, M or G; times in seconds):\n";
  const server_limits defaults;
  for (const auto& o : limit_options()) {
    std::string line = std::string("  ") + o.name;
    // Pads to 32 columns, with at least one space: the longest name,
    // --max-connections-per-address, has 29 characters, and the indent and that space make exactly
    // 32.
    line.resize(std::max<std::size_t>(line.size() + 1, 32), ' ');
    text += line + o.help + " (default " + shown(o.type, o.get(defaults)) + ")\n";
  }
  return text;
}

Result<server_options> parse_options(const std::vector<std::string>& args) {
  server_options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Does not end the loop: a later bad option still makes the whole call fail.
      options.help = true;
      continue;
    }
    const limit_option* limit = nullptr;
    for (const auto& o : limit_options()) {
      if (arg == o.name) limit = &o;
    }
    // Comes before the search for a value, so a mistyped option at the end is reported as unknown,
    // not as lacking a value.
    if (arg != "--listen" && arg != "--share-page" && arg != "--signalling-url" &&
        arg != "--stun-url" && arg != "--cluster" && !limit) {
      return Error{"unknown option `" + arg + "`"};
    }
    if (i + 1 >= args.size()) return Error{"option `" + arg + "` needs a value"};
    // The next argument is taken whatever it looks like, even --help. If an option is repeated,
    // the last value stays.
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
    } else if (arg == "--cluster") {
      if (!value.starts_with("nats://") || value.size() <= 7) {
        return Error{"--cluster `" + value + "`: expected nats://HOST:PORT"};
      }
      options.cluster = cluster_settings{.url = value};
    } else if (arg == "--stun-url") {
      auto url = check_stun_server(value);
      if (!url) return Error{"--stun-url: " + url.error().text};
      options.stun_url = std::move(url.value());
    } else {
      // limit is not null here: an argument without a row passes the check for unknown options
      // only if it is one of the names handled above.
      const auto number = parse_number(value, limit->type == kind::bytes);
      // For example, --relay-window 5000 parses but is over the row's max, and the error gives the
      // range as 1 to 4096.
      if (!number || *number < limit->min || *number > limit->max) {
        const char* what = limit->type == kind::bytes     ? "a size"
                           : limit->type == kind::seconds ? "a number of seconds"
                                                          : "a number";
        return Error{arg + " `" + value + "`: expected " + what + " from " +
                     shown(limit->type, limit->min) + " to " + shown(limit->type, limit->max)};
      }
      limit->set(options.limits, *number);
    }
  }
  return options;
}

}  // namespace skiffly::server
