// The signalling and relay server, running on its own threads until stopped.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "options.hpp"
#include "shared_state.hpp"

namespace skiffly::server {

class listener;
class cluster;

class server {
 public:
  // Checks the share page, binds and starts `threads` threads.
  static Result<std::unique_ptr<server>> start(const server_options& options, int threads);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  unsigned short port() const { return port_; }
  // Relay bytes the server holds now and at most so far.
  relay_stats stats() const;
  // Connections open now, HTTP and WebSocket.
  std::size_t connections() const;
  // Bytes held now and at most so far: read buffers beyond their base, queued signalling.
  relay_stats read_memory() const;
  relay_stats signal_memory() const;
  // In a cluster: relay packets sent to other instances and not yet reported, and the ids
  // this instance is subscribed to.
  std::size_t unreported_packets() const;
  std::size_t cluster_subscriptions() const;
  // Stops accepting, ends every connection and joins the threads.
  void stop();

 private:
  server() = default;

  boost::asio::io_context ioc_;
  std::shared_ptr<shared_state> state_;
  std::shared_ptr<listener> listener_;
  std::shared_ptr<cluster> cluster_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

}  // namespace skiffly::server
