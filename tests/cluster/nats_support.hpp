// Test helpers for the cluster: a real nats-server on a free loopback port, instances of the
// real server in-process or as their own processes, each stopped by its pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/test_support.hpp"

extern char** environ;

namespace skiffly::server::testing {

// A loopback port nobody listens on now.
inline unsigned short free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

inline bool accepts(unsigned short port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A child process, killed (SIGKILL unless said otherwise) and reaped when it goes.
class child_process {
 public:
  child_process(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int failed = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process() { kill(SIGKILL); }

  pid_t pid() const { return pid_; }
  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

inline std::filesystem::path scratch_dir() {
  auto dir =
      std::filesystem::temp_directory_path() / ("skiffly-cluster-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Waits until `ready` holds, up to a generous limit; whether it held.
template <class Ready>
bool wait_for(Ready ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Debian's nats-server (in /usr/sbin) on a loopback port, its messages large enough for relay
// packets.
class nats_server {
 public:
  explicit nats_server(unsigned short port = free_port()) : port_(port) { start(); }

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  void start() {
    const auto dir = scratch_dir();
    const auto config = dir / ("nats-" + std::to_string(port_) + ".conf");
    std::ofstream(config) << "max_payload: 4MB\nmax_pending: 256MB\n";
    process_ = std::make_unique<child_process>(
        std::vector<std::string>{"/usr/sbin/nats-server", "-a", "127.0.0.1", "-p",
                                 std::to_string(port_), "-c", config.string()},
        (dir / ("nats-" + std::to_string(port_) + ".log")).string());
    if (!wait_for([&] { return accepts(port_); })) {
      throw std::runtime_error("nats-server did not start on port " + std::to_string(port_));
    }
  }
  void stop() { process_.reset(); }

 private:
  unsigned short port_;
  std::unique_ptr<child_process> process_;
};

// Short times, so the tests see an instance's death within seconds.
inline cluster_settings quick_cluster(const nats_server& nats) {
  cluster_settings settings;
  settings.url = nats.url();
  settings.heartbeat = std::chrono::milliseconds(200);
  settings.dead_after = std::chrono::milliseconds(1500);
  settings.unanswered_after = std::chrono::milliseconds(3000);
  return settings;
}

inline std::unique_ptr<server> start_instance(const nats_server& nats,
                                              server_limits limits = test_limits()) {
  log::sink_from_environment();
  server_options options;
  options.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
  options.limits = limits;
  options.cluster = quick_cluster(nats);
  auto started = server::start(options, 2);
  if (!started) throw std::runtime_error(started.error().text);
  return std::move(started.value());
}

// skiffly-server in its own process, one instance of the cluster at `nats`.
struct instance_process {
  unsigned short port = free_port();
  std::unique_ptr<child_process> process;

  explicit instance_process(const nats_server& nats) {
    process = std::make_unique<child_process>(
        std::vector<std::string>{SKIFFLY_SERVER_PROGRAM, "--listen",
                                 "127.0.0.1:" + std::to_string(port), "--cluster", nats.url(),
                                 "--calls-per-minute", "100000"},
        (scratch_dir() / ("instance-" + std::to_string(port) + ".log")).string());
    if (!wait_for([&] { return accepts(port); })) {
      throw std::runtime_error("skiffly-server did not start on port " + std::to_string(port));
    }
  }
};

}  // namespace skiffly::server::testing
