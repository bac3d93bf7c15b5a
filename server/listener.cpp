/*
 * Keeps at most one accept pending on the acceptor's strand and starts an http_session for each
 * connection that is admitted. open must succeed before run; do_accept and on_accept then follow
 * each other, by way of back_off_timer_ after a failure, until stop closes the acceptor. The
 * pending handler keeps the listener alive.
 */
#include "listener.hpp"

#include <algorithm>

#include <boost/asio/strand.hpp>

#include "core/log.hpp"
#include "http_session.hpp"
#include "shared_state.hpp"

namespace skiffly::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

listener::listener(asio::io_context& ioc, std::shared_ptr<shared_state> state)
    : ioc_(ioc),
      acceptor_(asio::make_strand(ioc)),
      back_off_timer_(acceptor_.get_executor()),
      state_(std::move(state)) {}

Status listener::open(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  const auto failed = [&](const char* what) -> Status {
    return Error{std::string("cannot ") + what + " " + endpoint.address().to_string() + ":" +
                 std::to_string(endpoint.port()) + ": " + ec.message()};
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return failed("open");
  // Set before bind, so that a restart can take the port while old connections are still in
  // TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("configure");
  acceptor_.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen on");
  return Ok{};
}

void listener::run() {
  do_accept();
}

void listener::stop() {
  // stop may be called from another thread, so the close is posted to the strand that on_accept
  // and the timer use.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
    self->back_off_timer_.cancel();
  });
}

tcp::endpoint listener::local_endpoint() const {
  beast::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void listener::do_accept() {
  acceptor_.async_accept(asio::make_strand(ioc_),
                         beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors (EMFILE, ENFILE) or memory, the pending connection stays queued:
    // trying again at once would only spin. Wait, longer while it lasts.
    back_off_ = std::min(kLongestBackOff,
                         back_off_ == std::chrono::milliseconds{0} ? kFirstBackOff : back_off_ * 2);
    accept_errors_.warn("[server] accept: " + ec.message() + "; trying again in " +
                        std::to_string(back_off_.count()) + " ms");
    // A run of failures waits 10, 20, 40 and so on to 640 ms, then 1000, since 1280 is over the
    // cap; one success resets it.
    back_off_timer_.expires_after(back_off_);
    back_off_timer_.async_wait([self = shared_from_this()](beast::error_code wait_error) {
      // Cancelling does not recall a wait that has already expired, hence the second check for a
      // closed acceptor.
      if (!wait_error && self->acceptor_.is_open()) self->do_accept();
    });
    return;
  }
  back_off_ = std::chrono::milliseconds{0};
  auto slot = state_->connections().admit(socket.remote_endpoint(ec).address());
  // With ec set, the peer's address could not be read. Without it, this branch means that slot
  // holds an error, so slot.error() is read only then.
  if (ec || !slot) {
    // Closed at once: the descriptor comes back and the client learns it straight away.
    if (!ec) refusals_.warn("[server] refusing a connection: " + slot.error().text);
    socket.close(ec);
  } else {
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<http_session>(std::move(socket), state_, std::move(slot.value()))->run();
  }
  do_accept();
}

}  // namespace skiffly::server
