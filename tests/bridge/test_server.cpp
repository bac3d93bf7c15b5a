/*
 * Runs a WebSocket server on a background thread and lets the test thread steer it and wait on
 * what it saw. Accepted sockets pass from accept_loop to accept_session, which does the handshakes
 * and registers a Session, whose read and write coroutines then run side by side. Commands from
 * the test are posted to the server thread, so the queue and flags of a session need no lock.
 * Results go the other way through Shared, whose mutex and condition variable join the two
 * threads.
 */
#include "bridge/test_server.hpp"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace skiffly::bridge::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
// Completions give their error code as the first tuple element instead of throwing, so each
// coroutine can test it and return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// The three vectors share one index per session and grow together under the mutex. Sessions hold
// this by shared_ptr, as the server does.
struct TestServer::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<ServerSession>> sessions;
  std::vector<std::vector<ReceivedFrame>> received;
  std::vector<bool> ended;

  // Runs pred with the mutex held, so pred must not lock it again. Returns what pred gives at the
  // end, which is false if kPatience runs out first.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, pred);
  }
};

namespace {

// What the session's writer does next, in order.
struct Outgoing {
  enum class Kind { text, binary, ping, close, reset, end } kind;
  // The payload of a frame, or the reason text of a close; reset and end leave it empty.
  std::string data;
  std::uint16_t code = 0;
};

// Both coroutines hold a shared_ptr to the session, so it lives until the two have finished, even
// if nobody else keeps it.
template <class Ws>
class Session : public ServerSession, public std::enable_shared_from_this<Session<Ws>> {
 public:
  Session(std::shared_ptr<TestServer::Shared> shared, std::unique_ptr<Ws> ws, bool echo,
          bool paused)
      : shared_(std::move(shared)),
        ws_(std::move(ws)),
        echo_(echo),
        paused_(paused),
        wake_writer_(ws_->get_executor(), asio::steady_timer::time_point::max()),
        wake_reader_(ws_->get_executor(), asio::steady_timer::time_point::max()) {}

  // Needs a shared_ptr to own the session already, because of shared_from_this. The index is set
  // before the loops start, since record uses it.
  void start(std::size_t index) {
    index_ = index;
    // Room for the tests' largest frames.
    ws_->read_message_max(64 << 20);
    // Beast calls this from within a read, so pongs are recorded only while read_loop is reading.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        record({ReceivedFrame::Kind::pong, std::string(payload)});
      }
    });
    asio::co_spawn(ws_->get_executor(), read_loop(this->shared_from_this()), asio::detached);
    asio::co_spawn(ws_->get_executor(), write_loop(this->shared_from_this()), asio::detached);
  }

  void send_text(std::string text) override { queue({Outgoing::Kind::text, std::move(text)}); }
  void send_binary(std::string bytes) override {
    queue({Outgoing::Kind::binary, std::move(bytes)});
  }
  void send_ping(std::string payload) override {
    queue({Outgoing::Kind::ping, std::move(payload)});
  }
  void close(std::uint16_t code, std::string reason) override {
    queue({Outgoing::Kind::close, std::move(reason), code});
  }
  void reset() override { queue({Outgoing::Kind::reset, {}}); }
  void end_stream() override { queue({Outgoing::Kind::end, {}}); }
  void resume_reading() override {
    asio::post(ws_->get_executor(), [self = this->shared_from_this()] {
      self->paused_ = false;
      self->wake_reader_.cancel();
    });
  }

 private:
  // Returns before anything is sent. If the writer is busy, the cancel wakes nobody, but the
  // writer looks at the queue again before it waits, so no item is missed.
  void queue(Outgoing out) {
    asio::post(ws_->get_executor(), [self = this->shared_from_this(), out = std::move(out)] {
      self->outgoing_.push_back(std::move(out));
      self->wake_writer_.cancel();
    });
  }

  void record(ReceivedFrame frame) {
    std::lock_guard lock(shared_->mutex);
    shared_->received[index_].push_back(std::move(frame));
    shared_->changed.notify_all();
  }

  void mark_ended() {
    std::lock_guard lock(shared_->mutex);
    shared_->ended[index_] = true;
    shared_->changed.notify_all();
  }

  // Records messages until a read fails. While paused it doesn't read at all, so unread data stays
  // in the socket and can hold the peer back.
  static asio::awaitable<void> read_loop(std::shared_ptr<Session> self) {
    while (self->paused_) co_await self->wake_reader_.async_wait(use_tuple);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await self->ws_->async_read(buffer, use_tuple);
      if (ec) {
        // Only a close handshake adds a close entry, such as "1000"; a reset or a bare end of
        // stream ends the session without one.
        if (ec == websocket::error::closed) {
          self->record({ReceivedFrame::Kind::close, std::to_string(self->ws_->reason().code)});
        }
        break;
      }
      const bool text = self->ws_->got_text();
      std::string data = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // old one.
      buffer.consume(buffer.size());
      self->record({text ? ReceivedFrame::Kind::text : ReceivedFrame::Kind::binary, data});
      if (self->echo_) {
        // Already on the server thread, so the echo goes straight into the queue without a post.
        self->outgoing_.push_back(
            {text ? Outgoing::Kind::text : Outgoing::Kind::binary, std::move(data)});
        self->wake_writer_.cancel();
      }
    }
    // done_ is set before the wake-up so that the writer sees it. Marking the end comes last, so a
    // test that has waited for it finds every frame recorded.
    self->done_ = true;
    self->wake_writer_.cancel();
    self->mark_ended();
  }

  // The only place that starts sends, one at a time, as a Beast stream allows just one write in
  // progress. After reading ends it still works through the queue, then returns.
  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    for (;;) {
      while (self->outgoing_.empty() && !self->done_) {
        self->wake_writer_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_writer_.async_wait(use_tuple);
      }
      if (self->outgoing_.empty()) co_return;
      Outgoing out = std::move(self->outgoing_.front());
      self->outgoing_.pop_front();
      auto& ws = *self->ws_;
      auto& socket = beast::get_lowest_layer(ws).socket();
      switch (out.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary: {
          ws.text(out.kind == Outgoing::Kind::text);
          // out lives in the coroutine's frame, so the buffer stays valid until the write
          // completes.
          auto [ec, n] = co_await ws.async_write(asio::buffer(out.data), use_tuple);
          if (ec) co_return;
          break;
        }
        case Outgoing::Kind::ping: {
          auto [ec] = co_await ws.async_ping(websocket::ping_data(out.data), use_tuple);
          if (ec) co_return;
          break;
        }
        // Close, reset and end are final: the writer returns, and items queued behind them are not
        // sent.
        case Outgoing::Kind::close: {
          websocket::close_reason reason(out.code);
          reason.reason = out.data;
          co_await ws.async_close(reason, use_tuple);
          co_return;
        }
        case Outgoing::Kind::reset: {
          boost::system::error_code ignored;
          // Lingering for zero seconds makes the close send a TCP reset instead of an orderly end.
          socket.set_option(tcp::socket::linger(true, 0), ignored);
          socket.close(ignored);
          co_return;
        }
        case Outgoing::Kind::end: {
          boost::system::error_code ignored;
          // Acts on the TCP socket, below any TLS layer. The receiving side stays open, so
          // read_loop goes on recording.
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        }
      }
    }
  }

  std::shared_ptr<TestServer::Shared> shared_;
  std::unique_ptr<Ws> ws_;
  bool echo_;
  bool paused_;
  bool done_ = false;
  std::size_t index_ = 0;
  std::deque<Outgoing> outgoing_;
  // Both timers are set to never expire and serve as signals: cancelling one completes its wait,
  // and the waiting loop then checks its condition again.
  asio::steady_timer wake_writer_;
  asio::steady_timer wake_reader_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A connection gets an index only after its handshakes succeed, so refused or failed ones never
// count as sessions.
template <class Ws>
asio::awaitable<void> accept_session(std::shared_ptr<TestServer::Shared> shared,
                                     std::unique_ptr<Ws> ws, TestServer::Options options) {
  // Chosen at compile time, because the plain stream's next layer has no async_handshake.
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto [ec] =
        co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // The upgrade request is read here rather than by async_accept, so that it can be answered with
  // a 403 instead.
  auto [read_ec, n] = co_await http::async_read(ws->next_layer(), buffer, request, use_tuple);
  if (read_ec) co_return;
  if (options.refuse_handshake) {
    http::response<http::string_body> response(http::status::forbidden, request.version());
    response.body() = "no";
    response.prepare_payload();
    co_await http::async_write(ws->next_layer(), response, use_tuple);
    co_return;
  }
  auto [accept_ec] = co_await ws->async_accept(request, use_tuple);
  if (accept_ec) co_return;
  auto session =
      std::make_shared<Session<Ws>>(shared, std::move(ws), options.echo, options.start_paused);
  std::size_t index;
  {
    // One lock covers all three vectors, so a waiting test never sees them with different lengths.
    std::lock_guard lock(shared->mutex);
    index = shared->sessions.size();
    shared->sessions.push_back(session);
    shared->received.emplace_back();
    shared->ended.push_back(false);
  }
  session->start(index);
  shared->changed.notify_all();
}

// tls is null for a plain server. Each connection gets its own coroutine, so a slow handshake
// doesn't hold up the next accept.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context* tls,
                                  std::shared_ptr<TestServer::Shared> shared,
                                  TestServer::Options options) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    auto executor = socket.get_executor();
    if (tls) {
      auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), *tls);
      asio::co_spawn(executor, accept_session(shared, std::move(ws), options), asio::detached);
    } else {
      auto ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(socket)));
      asio::co_spawn(executor, accept_session(shared, std::move(ws), options), asio::detached);
    }
  }
}

}  // namespace

TestServer::TestServer(Options options)
    : options_(std::move(options)), acceptor_(io_), shared_(std::make_shared<Shared>()) {
  if (!options_.certificate_file.empty()) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(options_.certificate_file);
    tls_->use_private_key_file(options_.key_file, asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back once bound. Listening starts
  // before the constructor returns, so a client can connect at once.
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(loopback.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(loopback);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, as run() would return at once if it had no work.
  asio::co_spawn(io_, accept_loop(acceptor_, tls_.get(), shared_, options_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// Sessions get no close frame. The join must come before the members are destroyed, since the
// server thread uses them.
TestServer::~TestServer() {
  io_.stop();
  thread_.join();
}

std::string TestServer::url(const std::string& host, const std::string& path) const {
  return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + path;
}

bool TestServer::wait_for_sessions(std::size_t count) {
  return shared_->wait([&] { return shared_->sessions.size() >= count; });
}

// Index 0 waits for one session, and so on; throws if it doesn't come in time. Sessions are never
// removed, so the index still holds when the lock is taken again.
std::shared_ptr<ServerSession> TestServer::session(std::size_t index) {
  if (!wait_for_sessions(index + 1)) throw std::runtime_error("no such server session");
  std::lock_guard lock(shared_->mutex);
  return shared_->sessions[index];
}

// Returns a copy without waiting, empty for an index not yet in use.
std::vector<ReceivedFrame> TestServer::received(std::size_t index) {
  std::lock_guard lock(shared_->mutex);
  if (index >= shared_->received.size()) return {};
  return shared_->received[index];
}

// done runs with the mutex held, so it must not call back into the server's waiting or reading
// methods.
bool TestServer::wait_received(std::size_t index,
                               const std::function<bool(const std::vector<ReceivedFrame>&)>& done) {
  return shared_->wait(
      [&] { return index < shared_->received.size() && done(shared_->received[index]); });
}

bool TestServer::wait_session_ended(std::size_t index) {
  return shared_->wait([&] { return index < shared_->ended.size() && shared_->ended[index]; });
}

TestCertificates TestCertificates::make() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/skiffly-bridge-certs-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary directory");
  TestCertificates out;
  out.directory = pattern;
  const std::string d = out.directory + "/";
  out.ca_file = d + "ca.pem";
  out.localhost_cert = d + "localhost.pem";
  out.localhost_key = d + "localhost.key";
  out.other_host_cert = d + "other.pem";
  out.other_host_key = d + "other.key";
  // -nodes leaves the keys unencrypted, so openssl asks for no passphrase and the server can load
  // them without one.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto run = [](const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("openssl failed: " + command);
    }
  };
  run("openssl req -x509" + key + " -keyout " + d + "ca.key -out " + out.ca_file +
      " -days 2 -subj '/CN=Bridge Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  auto leaf = [&](const std::string& name, const std::string& cert, const std::string& key_file,
                  const std::string& alt_names) {
    run("openssl req" + key + " -keyout " + key_file + " -out " + d + name +
        ".csr -subj '/CN=" + name + "'");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(d + name + ".ext")
        << "subjectAltName=" << alt_names << "\nextendedKeyUsage=serverAuth\n";
    run("openssl x509 -req -in " + d + name + ".csr -CA " + out.ca_file + " -CAkey " + d +
        "ca.key -CAcreateserial -days 2 -out " + cert + " -extfile " + d + name + ".ext");
  };
  // Both names are listed, so a client can verify the server by localhost or by 127.0.0.1.
  leaf("localhost", out.localhost_cert, out.localhost_key, "DNS:localhost,IP:127.0.0.1");
  // Signed by the same CA, so for a client that trusts it only the host name is wrong.
  leaf("other.example", out.other_host_cert, out.other_host_key, "DNS:other.example");
  return out;
}

}  // namespace skiffly::bridge::testing
