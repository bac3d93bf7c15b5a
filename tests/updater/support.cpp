/*
 * Builds real surroundings for the updater tests: certificates, signatures and Debian packages
 * from the system's own tools, an HTTPS server on loopback, and shell scripts that record how they
 * were called. Most data passes through files in temporary directories, written by a tool or
 * script and read back here. Setup failures throw, so a broken environment shows up at its source.
 * The certificates must exist before the server is built. Its routes and request list are shared
 * between the test and the server thread under one mutex.
 */
#include "updater/support.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "updater/process.hpp"

namespace skiffly::updater::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "skiffly-updater-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern` holds
  // the real name only after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code is used because a destructor must not throw; a directory that
  // cannot be removed is left behind.
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file throws instead of reading as empty. The StandInTool accessors rely on this when
  // the tool never received what they ask for.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // For an empty file this sets the fail bit on `out`, but str() still returns an empty string.
  out << in.rdbuf();
  return out.str();
}

// Replaces earlier content. The stream is closed on return, so a tool started next reads the whole
// file and a script can be run.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Two bytes need 4 + 1 = 5; the call returns 4, and the resize drops
  // the NUL. Empty input ends as an empty string.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns the output only on exit code 0. A tool that cannot start or exits otherwise throws, with
// its output in the message, so callers need no checks of their own.
std::string run_tool(const std::vector<std::string>& argv) {
  auto outcome = run_process(argv);
  if (!outcome) throw std::runtime_error(outcome.error().text);
  if (outcome->exit_code != 0) {
    throw std::runtime_error(argv[0] + " exited with " + std::to_string(outcome->exit_code) + ": " +
                             outcome->output);
  }
  return outcome->output;
}

// Makes a self-signed CA, then a server key with a signing request, then the server certificate
// signed by that CA. Each step reads files of the one before, so the order is fixed.
TestCertificates::TestCertificates(const fs::path& dir)
    : ca(dir / "ca.pem"), server_cert(dir / "server.pem"), server_key(dir / "server.key") {
  const std::string openssl = "/usr/bin/openssl";
  const auto ca_key = (dir / "ca.key").string();
  const auto csr = (dir / "server.csr").string();
  const auto extensions = dir / "server.ext";
  // Clients reach the server by IP address and match it against the subject alternative name, so
  // the address has to be listed here. The request does not carry these extensions; they are
  // applied at signing through `-extfile`.
  write_file(extensions,
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n");
  // `-nodes` leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  run_tool({openssl,
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            ca_key,
            "-out",
            ca.string(),
            "-days",
            "2",
            "-subj",
            "/CN=Skiffly Test CA",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
  run_tool({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", server_key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
  run_tool({openssl, "x509", "-req", "-in", csr, "-CA", ca.string(), "-CAkey", ca_key,
            "-CAcreateserial", "-out", server_cert.string(), "-days", "2", "-extfile",
            extensions.string()});
}

// Changes the environment of the whole process, and the change outlasts this object. Call it
// before a client loads its CA file. Another bundle named in CURL_CA_BUNDLE is dropped so that it
// cannot take precedence.
void TestCertificates::trust() const {
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  ::unsetenv("CURL_CA_BUNDLE");
}

// One thread runs `ioc`, so the coroutines below never run at the same time as each other. Only
// calls from the test's thread compete with them. `acceptor` must follow `ioc`, which it is built
// from and must not outlive.
struct HttpsServer::Impl {
  ssl::context tls{ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  // Guards `routes` and `seen`, the two members that the test and the server thread both touch.
  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::vector<SeenRequest> seen;

  // Logs the request before looking up its route, so requests answered with 404 are counted too.
  // The route is returned as a copy: the lock is gone before the slow network writes, and a test
  // may replace the route meanwhile.
  Route answer(const http::request<http::string_body>& request) {
    std::lock_guard lock(mutex);
    SeenRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    record.accept = std::string(request[http::field::accept]);
    record.user_agent = std::string(request[http::field::user_agent]);
    record.header_count = static_cast<std::size_t>(std::distance(request.begin(), request.end()));
    seen.push_back(record);
    // The match is exact and covers the whole request target, including a query string if there is
    // one.
    const auto it = routes.find(record.target);
    if (it == routes.end()) return Route{404, "not found"};
    return it->second;
  }

  // Handles one request per connection: handshake, read, answer, close. The socket is owned by
  // this coroutine and goes away with it.
  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      co_await http::async_read(stream, buffer, request, asio::use_awaitable);
      const Route route = answer(request);
      if (route.trickle.count() > 0) {
        co_await trickle(stream, route);
        co_return;
      }
      http::response<http::string_body> response{static_cast<http::status>(route.status),
                                                 request.version()};
      response.keep_alive(false);
      // A 204 answer has no body, so text given in such a route is not sent.
      if (route.status != 204) {
        response.set(http::field::content_type, "application/octet-stream");
        response.body() = route.body;
      }
      // Derives Content-Length from the body, so it has to come after the body is set.
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::use_awaitable);
      beast::error_code ignored;
      // The answer is already out by now, so a client that closes without a proper TLS goodbye
      // does no harm.
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    } catch (const std::exception&) {
      // A client that gives up mid-way (an untrusted certificate, say) is not the server's
      // concern; the test sees the client's error.
    }
  }

  // A server that answers, but ever so slowly.
  static asio::awaitable<void> trickle(beast::ssl_stream<beast::tcp_stream>& stream,
                                       const Route& route) {
    // The head is written by hand so that the full length is announced at once while the body lags
    // behind; the client knows the answer is incomplete.
    const std::string head = "HTTP/1.1 " + std::to_string(route.status) +
                             " OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (const char byte : route.body) {
      // The wait comes before each byte, so a body of 1000 bytes at 200 ms takes at least 200
      // seconds.
      timer.expires_after(route.trickle);
      co_await timer.async_wait(asio::use_awaitable);
      // `byte` lives in the coroutine frame, so the buffer stays valid while the write is
      // suspended.
      co_await asio::async_write(stream, asio::buffer(&byte, 1), asio::use_awaitable);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Each connection gets its own coroutine, so a trickling answer does not hold up the next
      // client.
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }
};

HttpsServer::HttpsServer(const TestCertificates& certificates) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(certificates.server_cert.string());
  impl_->tls.use_private_key_file(certificates.server_key.string(), ssl::context::pem);
  // Port 0 lets the system choose a free port, so servers running side by side do not collide;
  // url() reads the chosen one back.
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when there is no work. The
  // socket already listens, so a client may connect as soon as the constructor returns.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Stopping abandons open connections, even a trickle with minutes to go. The join must finish
// before `impl_` is freed, since the thread works on it through a bare pointer.
HttpsServer::~HttpsServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

// May be called while the server runs. A second call for the same target replaces the answer for
// later requests.
void HttpsServer::route(const std::string& target, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(target, std::move(route));
}

std::string HttpsServer::url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) +
         std::string(target);
}

std::vector<SeenRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can go through it without the lock while more requests arrive.
  return impl_->seen;
}

MinisignKey::MinisignKey(const fs::path& key_dir)
    : dir(key_dir), public_key(key_dir / "minisign.pub"), secret_key(key_dir / "minisign.key") {
  fs::create_directories(dir);
  // `-W` makes a key without a password, so neither this call nor later signing waits for input.
  run_tool({"/usr/bin/minisign", "-G", "-W", "-p", public_key.string(), "-s", secret_key.string()});
}

// Encodes the whole public key file, comment line included, not just the key line, which is base64
// already.
std::string MinisignKey::setting() const {
  return base64(read_file(public_key));
}

std::string MinisignKey::sign(std::string_view content, bool legacy,
                              std::string_view trusted_comment, std::string_view file_name) const {
  // Each signing gets a folder of its own. The same file name can then be signed repeatedly
  // without overwriting earlier results, and the name stays free for the comment that minisign
  // derives from it.
  static std::atomic<int> counter{0};
  const auto folder = dir / ("signed-" + std::to_string(counter++));
  fs::create_directories(folder);
  const auto file = folder / file_name;
  const auto signature = fs::path(file.string() + ".minisig");
  write_file(file, content);
  std::vector<std::string> argv = {
      "/usr/bin/minisign", "-S", "-s", secret_key.string(), "-m", file.string(), "-x",
      signature.string()};
  if (legacy) argv.push_back("-l");
  // With no comment given, `-t` is left out and minisign writes its default one, which names the
  // signed file. That is why `file_name` matters to callers.
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.emplace_back(trusted_comment);
  }
  run_tool(argv);
  return base64(read_file(signature));
}

// Works under fixed names in `dir`, so a second build there overwrites the first; the returned
// bytes are independent of both. The version goes into the control file as given, which lets tests
// build packages that disagree with the offer.
std::string make_deb(const fs::path& dir, std::string_view version, std::string_view package) {
  const auto root = dir / "package-root";
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/bin");
  write_file(root / "DEBIAN/control",
             "Package: " + std::string(package) + "\nVersion: " + std::string(version) +
                 "\nArchitecture: amd64\nMaintainer: Skiffly <dev@skiffly.app>\n"
                 "Description: Skiffly Desktop - Native file sharing\n");
  write_file(root / "usr/bin/skiffly", "#!/bin/sh\n");
  const auto out = dir / "skiffly.deb";
  // `--root-owner-group` records root as the owner of the contents without the test running as
  // root.
  run_tool({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", root.string(), out.string()});
  return read_file(out);
}

StandInTool::StandInTool(const fs::path& dir, std::string_view name, int code,
                         std::string_view output)
    : program(dir / name), record(dir / (std::string(name) + ".record")) {
  const auto says = dir / (std::string(name) + ".says");
  // The output is kept in a file and printed with cat, so it may hold quotes or other shell
  // characters.
  write_file(says, output);
  const std::string r = record.string();
  // The script first creates an empty `.args`, so even a call without arguments leaves a trace.
  // Packages and signatures are copied during the run, with the package's mode, because the caller
  // may delete its files afterwards. Reading standard input lasts until the caller closes it. The
  // paths sit in single quotes, so `dir` must not contain one.
  write_file(program,
             "#!/bin/sh\n"
             ": > '" +
                 r +
                 ".args'\n"
                 "for a in \"$@\"; do\n"
                 "  printf '%s\\n' \"$a\" >> '" +
                 r +
                 ".args'\n"
                 "  case \"$a\" in\n"
                 "    *.deb) if [ -f \"$a\" ]; then cp \"$a\" '" +
                 r +
                 ".package';"
                 " stat -c %a \"$a\" > '" +
                 r +
                 ".mode'; fi ;;\n"
                 "    *.minisig) if [ -f \"$a\" ]; then cp \"$a\" '" +
                 r +
                 ".signature'; fi ;;\n"
                 "  esac\n"
                 "done\n"
                 "cat > '" +
                 r +
                 ".input'\n"
                 "cat '" +
                 says.string() +
                 "' >&2\n"
                 "exit " +
                 std::to_string(code) + "\n");
  fs::permissions(program, fs::perms::owner_all);
}

bool StandInTool::called() const {
  return fs::exists(record.string() + ".args");
}

std::vector<std::string> StandInTool::arguments() const {
  std::vector<std::string> out;
  // The script writes one argument per line, so arguments that contain a newline cannot be told
  // apart here.
  std::istringstream in(read_file(record.string() + ".args"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string StandInTool::package() const {
  return read_file(record.string() + ".package");
}

std::string StandInTool::package_mode() const {
  // stat ends its output with a newline; without it, "600\n" compares equal to "600".
  auto mode = read_file(record.string() + ".mode");
  while (!mode.empty() && mode.back() == '\n') mode.pop_back();
  return mode;
}

std::string StandInTool::signature() const {
  return read_file(record.string() + ".signature");
}

std::string StandInTool::input() const {
  return read_file(record.string() + ".input");
}

LogCapture::LogCapture()
    : mutex_(std::make_shared<std::mutex>()), lines_(std::make_shared<std::vector<std::string>>()) {
  // The sink shares ownership of the mutex and the lines, so a log call still running on another
  // thread has valid objects even after this capture is gone.
  log::set_sink([mutex = mutex_, lines = lines_](log::Level, std::string_view line) {
    std::lock_guard lock(*mutex);
    lines->emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  // Clears the sink and does not bring back an earlier one, so captures must not be nested.
  log::set_sink({});
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(*mutex_);
  return *lines_;
}

bool LogCapture::contains(std::string_view text) const {
  // Searches a snapshot taken under the lock, so logging can go on meanwhile. The text must lie
  // within a single line to be found.
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace skiffly::updater::testing
