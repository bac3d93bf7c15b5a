/*
 * Brings the server up and takes it down. start() builds the shared state, joins the cluster if
 * one is configured, binds the listener and only then starts the threads that run the io_context;
 * a failed step returns its error and no server. stop() halts the io_context and joins the threads
 * before it stops the cluster link.
 */
#include "server.hpp"

#include "cluster.hpp"
#include "listener.hpp"
#include "shared_state.hpp"

namespace skiffly::server {

Result<std::unique_ptr<server>> server::start(const server_options& options, int threads) {
  std::optional<share_page> page;
  if (options.share_page) {
    auto opened = open_share_page(*options.share_page);
    if (!opened) return std::move(opened).error();
    page = std::move(opened.value());
    page->signalling_url = options.signalling_url;
    page->stun_url = options.stun_url;
  }
  std::unique_ptr<server> self(new server());
  self->state_ = std::make_shared<shared_state>(options.limits, std::move(page));
  if (options.cluster) {
    const auto& router = self->state_->routing();
    auto link = cluster::connect(self->ioc_, router, options.limits.binary_max, *options.cluster);
    if (!link) return std::move(link).error();
    self->cluster_ = std::move(link.value());
    // Set before the listener opens, so no client is served by a router that lacks its link.
    router->set_cluster(self->cluster_);
  }
  self->listener_ = std::make_shared<listener>(self->ioc_, self->state_);
  if (auto opened = self->listener_->open(options.listen); !opened) {
    return std::move(opened).error();
  }
  // Asked of the bound socket, so listening on port 0 yields the port the system picked.
  self->port_ = self->listener_->local_endpoint().port();
  self->listener_->run();
  // A count of 0 or less still gives one thread. The captured address of ioc_ stays valid because
  // the server lives on the heap and only its pointer moves.
  for (int i = 0; i < std::max(threads, 1); ++i) {
    self->threads_.emplace_back([ioc = &self->ioc_] { ioc->run(); });
  }
  return self;
}

server::~server() {
  stop();
}

relay_stats server::stats() const {
  return state_->stats();
}

std::size_t server::connections() const {
  return state_->connections().count();
}

relay_stats server::read_memory() const {
  return {state_->read_gate()->used(), state_->read_gate()->peak()};
}

relay_stats server::signal_memory() const {
  return {state_->signal_gate()->used(), state_->signal_gate()->peak()};
}

std::size_t server::unreported_packets() const {
  return cluster_ ? cluster_->unreported_packets() : 0;
}

std::size_t server::cluster_subscriptions() const {
  return cluster_ ? cluster_->subscriptions() : 0;
}

void server::stop() {
  // Empty once stopped, so the destructor can follow an explicit stop() without harm.
  if (threads_.empty()) return;
  listener_->stop();
  ioc_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // After the threads: the link's strand runs no more, and its state is this thread's.
  if (cluster_) cluster_->stop();
}

}  // namespace skiffly::server
