// skiffly-server: the local signalling and relay server, which also serves the share page.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "server.hpp"

namespace {

// Each connection takes a descriptor; the usual soft limit (1024) is below the default cap.
void raise_descriptor_limit(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections) + 64;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    skiffly::log::warn("[server] the descriptor limit (" + std::to_string(limit.rlim_cur) +
                       ") is below --max-connections; accepting waits when it runs out");
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace skiffly;
  log::sink_from_environment();
  auto options = server::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "skiffly-server: " << options.error().text << "\n" << server::usage();
    return 2;
  }
  if (options->help) {
    std::cout << server::usage();
    return 0;
  }
  // Buffers of 128 KiB and more get their own mapping, returned to the system when freed.
  // Without this, glibc raises the threshold after the first large free and later relay
  // buffers come from the heap: 12.3 MiB stayed resident after a stalled recipient's queue
  // was dropped, against 4.8 with it (bench/abuse.mjs, case stalled).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  raise_descriptor_limit(options->limits.max_connections);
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
