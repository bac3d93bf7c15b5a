/*
 * Answers HTTP requests on one connection with the share page's files, or turns the connection
 * into a WebSocket session. After run, do_read, on_read and on_write form a loop that handles one
 * request at a time until the client closes, an error comes or keep-alive ends. page_response
 * picks the reply, a page file or a plain-text error. Each pending handler holds a shared_ptr to
 * the session, so the session ends when a step starts no further operation.
 */
#include "http_session.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "page_policy.hpp"
#include "shared_state.hpp"
#include "websocket_session.hpp"

namespace skiffly::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using request = http::request<http::string_body>;

http::message_generator text_response(const request& req, http::status status,
                                      std::string_view text) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::server, "skiffly-server");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  return res;
}

template <class Body>
http::message_generator page_file_response(const request& req, const page_lookup& found,
                                           const std::string& policy,
                                           typename Body::value_type body) {
  // Must be read before the move below, after which body no longer holds the content.
  const auto size = body.size();
  http::response<Body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                           std::make_tuple(http::status::ok, req.version())};
  res.set(http::field::server, "skiffly-server");
  res.set(http::field::content_type, found.content_type);
  set_page_headers(res.base(), policy);
  res.set(http::field::cache_control, "no-cache");
  res.content_length(size);
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> head{http::status::ok, req.version()};
    // Copying the header fields gives HEAD the Content-Length and type that a GET would get, while
    // the empty body sends no content.
    head.base() = res.base();
    return head;
  }
  return res;
}

// The page's HTML with the signalling and STUN URLs that the server was told, read whole (it is
// small).
std::optional<std::string> entry_with_named_urls(const page_lookup& found, const share_page& page) {
  std::ifstream in(found.file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string html = text.str();
  if (page.signalling_url) html = with_signalling_meta(std::move(html), *page.signalling_url);
  if (page.stun_url) html = with_stun_meta(std::move(html), *page.stun_url);
  return html;
}

http::message_generator page_response(const shared_state& state, const request& req) {
  // Checked first, so a POST gets 405 even when no page is configured or the path does not exist.
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return text_response(req, http::status::method_not_allowed, "Method not allowed");
  }
  if (!state.page()) return text_response(req, http::status::not_found, "Not found");
  const share_page& page = *state.page();
  const page_lookup found = lookup(page, req.target());
  if (found.status == lookup_status::refused) {
    log::warn("[server] refused request for " + std::string(req.target()));
    return text_response(req, http::status::bad_request, "Bad request");
  }
  if (found.status == lookup_status::not_found) {
    return text_response(req, http::status::not_found, "Not found");
  }
  const std::string policy = page_content_policy(page.signalling_url, req[http::field::host]);
  // The entry page is built in memory when there is a URL to insert, since that changes its
  // length. Other files, and the entry when no URL was given, are sent from disk through
  // file_body.
  if (found.file == page.entry && (page.signalling_url || page.stun_url)) {
    auto html = entry_with_named_urls(found, page);
    if (!html) return text_response(req, http::status::not_found, "Not found");
    return page_file_response<http::string_body>(req, found, policy, std::move(*html));
  }
  beast::error_code ec;
  http::file_body::value_type body;
  body.open(found.file.c_str(), beast::file_mode::scan, ec);
  if (ec) return text_response(req, http::status::not_found, "Not found");
  return page_file_response<http::file_body>(req, found, policy, std::move(body));
}

}  // namespace

http_session::http_session(asio::ip::tcp::socket&& socket, std::shared_ptr<shared_state> state,
                           connection_slot slot)
    : stream_(std::move(socket)), state_(std::move(state)), slot_(std::move(slot)) {}

void http_session::run() {
  // The listener calls run on its own strand; dispatch moves the first read onto the stream's.
  asio::dispatch(stream_.get_executor(),
                 beast::bind_front_handler(&http_session::do_read, shared_from_this()));
}

void http_session::do_read() {
  // A request_parser takes one message, so each request on a kept-alive connection needs a new
  // one. buffer_ stays, as it may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  parser_->body_limit(16 * 1024);
  // One deadline covers waiting for the request, reading it and writing its response, since it is
  // set anew only by the next do_read.
  stream_.expires_after(state_->limits().handshake_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&http_session::on_read, shared_from_this()));
}

void http_session::on_read(beast::error_code ec, std::size_t) {
  if (ec == http::error::end_of_stream) {
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return;
  }
  if (ec) return fail(ec, "read");
  if (beast::websocket::is_upgrade(parser_->get())) {
    // The WebSocket session sets its own timeouts.
    beast::get_lowest_layer(stream_).expires_never();
    // The socket and slot_ now belong to the WebSocket session, so nothing here may use the stream
    // afterwards.
    std::make_shared<websocket_session>(stream_.release_socket(), state_, std::move(slot_))
        ->run(parser_->release());
    return;
  }
  http::message_generator response = page_response(*state_, parser_->get());
  // Taken now because the response is moved into the write below.
  const bool keep_alive = response.keep_alive();
  beast::async_write(
      stream_, std::move(response),
      beast::bind_front_handler(&http_session::on_write, shared_from_this(), keep_alive));
}

void http_session::on_write(bool keep_alive, beast::error_code ec, std::size_t) {
  if (ec) return fail(ec, "write");
  if (!keep_alive) {
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return;
  }
  do_read();
}

// Starts nothing new, so the session and its socket go once the last handler is done. Timeouts and
// cancelled operations are ordinary ends and are not logged.
void http_session::fail(beast::error_code ec, const char* what) {
  if (ec == asio::error::operation_aborted || ec == beast::error::timeout) return;
  log::info(std::string("[server] http ") + what + ": " + ec.message());
}

}  // namespace skiffly::server
