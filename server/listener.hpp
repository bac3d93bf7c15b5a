// Accepts TCP connections and starts an HTTP session on each, on its own strand, within the
// caps on connections. When accepting fails (out of descriptors, above all) it waits before
// trying again, longer each time up to a second, instead of retrying at once.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "core/result.hpp"
#include "rate_limited_log.hpp"

namespace skiffly::server {

class shared_state;

class listener : public std::enable_shared_from_this<listener> {
 public:
  static constexpr std::chrono::milliseconds kFirstBackOff{10};
  static constexpr std::chrono::milliseconds kLongestBackOff{1000};

  listener(boost::asio::io_context& ioc, std::shared_ptr<shared_state> state);

  // Binds and listens; errors name the address.
  Status open(const boost::asio::ip::tcp::endpoint& endpoint);
  void run();
  void stop();
  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  void do_accept();
  void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer back_off_timer_;
  std::chrono::milliseconds back_off_{0};
  std::shared_ptr<shared_state> state_;
  rate_limited_log accept_errors_;
  rate_limited_log refusals_;
};

}  // namespace skiffly::server
