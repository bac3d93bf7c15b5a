// A WebSocket server on 127.0.0.1 for the bridge tests, plain or TLS, run on its own thread.
// Each accepted session records what it receives, in order, and can be told to send frames,
// close, reset the connection or end the stream without a close frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace skiffly::bridge::testing {

inline constexpr std::chrono::seconds kPatience{20};

struct ReceivedFrame {
  enum class Kind { text, binary, pong, close };
  Kind kind;
  std::string data;  // for close: the close code in decimal
};

class ServerSession {
 public:
  virtual ~ServerSession() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  virtual void send_ping(std::string payload) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  // Abortive close: the peer sees a connection reset.
  virtual void reset() = 0;
  // Shuts down the sending side of TCP without a close frame.
  virtual void end_stream() = 0;
  // Sessions made while the server is paused read nothing until resumed.
  virtual void resume_reading() = 0;
};

class TestServer {
 public:
  struct Options {
    // PEM files of the server's certificate chain and key; empty for plain WebSocket.
    std::string certificate_file;
    std::string key_file;
    bool echo = false;
    bool refuse_handshake = false;
    bool start_paused = false;
  };

  explicit TestServer(Options options);
  ~TestServer();

  std::uint16_t port() const { return port_; }
  // "ws://host:port/path" or "wss://..." for a TLS server.
  std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/") const;

  bool wait_for_sessions(std::size_t count);
  std::shared_ptr<ServerSession> session(std::size_t index);
  std::vector<ReceivedFrame> received(std::size_t index);
  // Waits until `done` holds for what session `index` has received.
  bool wait_received(std::size_t index,
                     const std::function<bool(const std::vector<ReceivedFrame>&)>& done);
  // True once session `index` has seen its connection end.
  bool wait_session_ended(std::size_t index);

  // Called from the sessions (on the server thread).
  struct Shared;

 private:
  Options options_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// A CA and two server certificates (for "localhost"/127.0.0.1 and for another host name),
// made with the openssl tool in a temporary directory.
struct TestCertificates {
  std::string directory;
  std::string ca_file;
  std::string localhost_cert;
  std::string localhost_key;
  std::string other_host_cert;
  std::string other_host_key;

  static TestCertificates make();
};

}  // namespace skiffly::bridge::testing
