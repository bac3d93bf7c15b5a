// Clients for bench/cluster: the relay rate and the signalling round trip between two ends,
// each on the server at its own port (the same port for the single-instance reference), and
// many idle logged-in connections spread over several servers.
//
//   skiffly-bench-cluster relay <sender port> <recipient port> <packets>
//   skiffly-bench-cluster rtt <port> <port> <rounds>
//   skiffly-bench-cluster idle <count> <port>[,<port>...]
//   skiffly-bench-cluster subscriptions <count> <NATS port>
//
// relay prints "MB/s <rate>"; rtt prints "median_us <m> p90_us <p>"; idle prints "ready" once
// every connection's login is through and holds them until its standard input closes;
// subscriptions prints what one NATS subscription of an id costs the client library, as the
// link makes it ("heap_bytes <malloc'd bytes> rss_kib <resident KiB>").
#include <malloc.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"
#include "core/relay_packet_layout.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using skiffly::Json;
using clock_type = std::chrono::steady_clock;

// _Exit skips destructors and exit handlers, so this can be called from the reader thread in
// relay, or while that thread is still running, without waiting for sockets or joins.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "cluster bench: %s\n", text.c_str());
  std::_Exit(1);
}

// A blocking WebSocket connection to a server on this machine. Nothing runs the io_context, as
// every call is synchronous, and each client is used by one thread at a time. Failures to connect
// or write throw and reach the handler on main; failures to read end the program at once.
class client {
 public:
  explicit client(asio::io_context& ioc, unsigned short port) : ws_(ioc) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    // Zero lifts Beast's limit on the size of an incoming message.
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  void text(const Json& json) {
    ws_.text(true);
    ws_.write(asio::buffer(json.dump()));
  }
  void binary(const std::string& bytes) {
    // The stream keeps its last mode, so both senders set it before every write.
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  // The next frame's bytes; whether it was binary in `binary`.
  std::string read(bool* binary = nullptr) {
    // Beast appends to the buffer, so without this a frame would come back with the earlier ones
    // in front of it.
    buffer_.clear();
    beast::error_code ec;
    ws_.read(buffer_, ec);
    if (ec) die("read: " + ec.message());
    if (binary) *binary = ws_.got_binary();
    return beast::buffers_to_string(buffer_.data());
  }
  // Binary frames met on the way are dropped, so a caller that needs one must take it with read()
  // first.
  Json read_json() {
    bool binary = false;
    for (;;) {
      std::string data = read(&binary);
      if (!binary) return Json::parse(data);
    }
  }
  void login(const std::string& id) { text({{"type", 0}, {"id", id}}); }
  // Logging in awaits no reply of its own. This sends a message from the id to itself on the same
  // connection and waits for the type 17 that comes back, which shows that the login ahead of it
  // has been handled.
  void sync(const std::string& id) {
    text({{"type", 7}, {"callerId", id}, {"recipientId", id}});
    if (read_json()["type"] != 17) die("sync");
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

// A frame that holds no budget gives -1, which the std::max in relay then ignores.
std::int32_t budget_of(const std::string& packet) {
  return skiffly::read_relay_budget(packet).value_or(-1);
}

// Always eight characters, so 42 becomes I0000042; ids repeat after ten million.
std::string idle_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "I%07d", n % 10000000);
  return id;
}

// The listener sends the packets and the caller receives them. The set-up goes call, relay
// request, login under the relay's id, acceptance, and each reply is read before the step that
// depends on it.
void relay(unsigned short sender_port, unsigned short recipient_port, int packets) {
  asio::io_context ioc;
  client listener(ioc, sender_port);
  client caller(ioc, recipient_port);
  listener.login("LISTEN01");
  caller.login("CALLER01");
  // Both ids must be known before the call, since the two ends may sit on different servers.
  listener.sync("LISTEN01");
  caller.sync("CALLER01");
  caller.text({{"type", 1},
               {"offer", {{"sdp", "v=0"}}},
               {"recipientId", "LISTEN01"},
               {"callerId", "CALLER01"}});
  listener.read_json();
  caller.text({{"type", 5}, {"recipientId", "LISTEN01"}, {"callerId", "CALLER01"}});
  const std::string relay_id = listener.read_json()["newRtcSessionId"].get<std::string>();
  // The same connection logs in a second time, now under the id that the packet header names as
  // the other end.
  listener.login(relay_id);
  listener.text(
      {{"type", 6}, {"callerId", relay_id}, {"recipientId", "CALLER01"}, {"success", true}});
  std::int32_t budget = budget_of(listener.read());
  // This order matters: read_json would throw away a binary frame, so the JSON reply is taken
  // before the budget.
  caller.read_json();
  caller.read();  // its own opening budget

  constexpr std::size_t kPayload = 507904;  // the page's RELAY_DATA frame
  std::string packet(skiffly::kRelayHeaderBytes + kPayload, 'x');
  skiffly::write_relay_header(packet, skiffly::kRelayData, "CALLER01", relay_id);
  const auto start = clock_type::now();
  // The recipient drains on its own thread, so that blocking writes on this one do not wait for
  // reads that nobody makes.
  std::thread reader([&] {
    for (int i = 0; i < packets; ++i) {
      bool binary = false;
      const std::string in = caller.read(&binary);
      if (!binary || in.size() != packet.size()) die("relay packet " + std::to_string(i));
    }
  });
  for (int i = 0; i < packets; ++i) {
    while (budget <= 0) budget = std::max(budget, budget_of(listener.read()));
    listener.binary(packet);
    --budget;
  }
  // The clock stops once the last packet has arrived, not when it was written.
  reader.join();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  // Headers are left out of the rate: 100 packets in half a second print 101.6.
  std::printf("MB/s %.1f\n", static_cast<double>(packets) * kPayload / seconds / 1e6);
}

void rtt(unsigned short port_a, unsigned short port_b, int rounds) {
  asio::io_context ioc;
  client x(ioc, port_a);
  client y(ioc, port_b);
  x.login("ROUNDX01");
  y.login("ROUNDY01");
  x.sync("ROUNDX01");
  y.sync("ROUNDY01");
  y.text({{"type", 1},
          {"offer", {{"sdp", "v=0"}}},
          {"recipientId", "ROUNDX01"},
          {"callerId", "ROUNDY01"}});
  // Takes the offer off the connection, so that the first timed read gets a candidate.
  x.read_json();
  const Json there = {{"type", 3},
                      {"candidate", {{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}},
                      {"recipientId", "ROUNDY01"},
                      {"callerId", "ROUNDX01"}};
  const Json back = {{"type", 3},
                     {"candidate", {{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}},
                     {"recipientId", "ROUNDX01"},
                     {"callerId", "ROUNDY01"}};
  std::vector<double> micros;
  // With 1000 rounds asked for, 1050 run and the last 1000 count. Each sample covers both
  // directions, with one message in flight at a time.
  for (int i = 0; i < rounds + 50; ++i) {
    const auto start = clock_type::now();
    x.text(there);
    y.read_json();
    y.text(back);
    x.read_json();
    if (i >= 50) {  // the first rounds warm up
      micros.push_back(
          std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  // Of 100 sorted samples these are the ones at index 50 and 90.
  std::printf("median_us %.0f p90_us %.0f\n", micros[micros.size() / 2],
              micros[micros.size() * 9 / 10]);
}

void idle(int count, const std::vector<unsigned short>& ports) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<client>> clients;
  clients.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    clients.push_back(
        std::make_unique<client>(ioc, ports[static_cast<std::size_t>(i) % ports.size()]));
    clients.back()->login(idle_id(i));
  }
  // All logins are sent before the first is waited for, so the servers can work on them together.
  for (int i = 0; i < count; ++i) clients[static_cast<std::size_t>(i)]->sync(idle_id(i));
  std::printf("ready\n");
  // Piped output is buffered, and the reader needs this line while the program waits below.
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks after the label and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

std::size_t heap_in_use() {
  const auto info = mallinfo2();
  // Large blocks that malloc maps separately are counted only in hblkhd.
  return info.uordblks + info.hblkhd;
}

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void*) {
  // The callback owns the message and must free it.
  natsMsg_Destroy(msg);
}

void subscriptions(int count, unsigned short nats_port) {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  const std::string url = "nats://127.0.0.1:" + std::to_string(nats_port);
  natsStatus status = natsOptions_Create(&options);
  if (status == NATS_OK) status = natsOptions_SetURL(options, url.c_str());
  // Delivery goes through the library's shared threads; otherwise each subscription would bring a
  // thread of its own and its stack into the figures.
  if (status == NATS_OK) status = natsOptions_UseGlobalMessageDelivery(options, true);
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
  if (status != NATS_OK) die(url + ": " + natsStatus_GetText(status));
  // Allocated before the baseline readings, so the array itself is not counted.
  std::vector<natsSubscription*> subs(static_cast<std::size_t>(count), nullptr);
  const long rss_before = resident_kib();
  const std::size_t heap_before = heap_in_use();
  for (auto& sub : subs) {
    // The subject of an id as the link writes it: 8 bytes, hex-encoded.
    char subject[48];
    // The element's index serves as the id: 255 gives skiffly.id.00000000000000ff.
    std::snprintf(subject, sizeof subject, "skiffly.id.%016zx", &sub - subs.data());
    status = natsConnection_Subscribe(&sub, connection, subject, &on_message, nullptr);
    // Minus one removes the limits on both pending messages and pending bytes.
    if (status == NATS_OK) status = natsSubscription_SetPendingLimits(sub, -1, -1);
    if (status != NATS_OK) die(std::string("subscribe: ") + natsStatus_GetText(status));
  }
  // Returns after the server has answered, so the subscriptions have left the client's buffer
  // before memory is read.
  status = natsConnection_Flush(connection);
  if (status != NATS_OK) die(std::string("flush: ") + natsStatus_GetText(status));
  std::printf("heap_bytes %.0f rss_kib %.3f\n",
              static_cast<double>(heap_in_use() - heap_before) / count,
              static_cast<double>(resident_kib() - rss_before) / count);
  // Subscriptions go before the connection they belong to.
  for (auto* sub : subs) natsSubscription_Destroy(sub);
  natsConnection_Destroy(connection);
  natsOptions_Destroy(options);
}

}  // namespace

// The handler around the whole body turns a bad number, a refused connection or malformed JSON on
// this thread into a message and status 1.
int main(int argc, char** argv) try {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "relay") {
    relay(static_cast<unsigned short>(std::stoi(args[1])),
          static_cast<unsigned short>(std::stoi(args[2])), std::stoi(args[3]));
  } else if (args.size() == 4 && args[0] == "rtt") {
    rtt(static_cast<unsigned short>(std::stoi(args[1])),
        static_cast<unsigned short>(std::stoi(args[2])), std::stoi(args[3]));
  } else if (args.size() == 3 && args[0] == "idle") {
    std::vector<unsigned short> ports;
    std::stringstream list(args[2]);
    for (std::string port; std::getline(list, port, ',');) {
      ports.push_back(static_cast<unsigned short>(std::stoi(port)));
    }
    idle(std::stoi(args[1]), ports);
  } else if (args.size() == 3 && args[0] == "subscriptions") {
    subscriptions(std::stoi(args[1]), static_cast<unsigned short>(std::stoi(args[2])));
  } else {
    die("usage: relay <port> <port> <packets> | rtt <port> <port> <rounds> | idle <count> <ports>"
        " | subscriptions <count> <NATS port>");
  }
  return 0;
} catch (const std::exception& e) {
  die(e.what());
}
