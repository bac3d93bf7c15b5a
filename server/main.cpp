// skiffly-server: the local signalling and relay server, which also serves the share page.
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "framework/log.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
  using namespace skiffly;
  log::sink_from_environment();
  auto options = server::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "skiffly-server: " << options.error().text << "\n" << server::kUsage;
    return 2;
  }
  if (options->help) {
    std::cout << server::kUsage;
    return 0;
  }
  // Every thread the server starts inherits this mask, so the signals reach sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  auto running = server::server::start(*options, threads);
  if (!running) {
    std::cerr << "skiffly-server: " << running.error().text << "\n";
    return 1;
  }
  std::cout << "skiffly-server listening on " << options->listen.address().to_string() << ":"
            << running.value()->port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  running.value()->stop();
  return 0;
}
