// The share page over HTTP on the server's port: the page at /quick, its assets with their
// content types, and nothing from outside its directory.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http.hpp>

#include "test_support.hpp"

namespace skiffly::server {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// Builds a small page directory on disk, starts a real server on it and checks the status, body
// and headers that come back over loopback. Each test declares its share_page_dir before the
// server, so the files are removed only after the server is gone. Requests go through the blocking
// request helper, except where a test needs a Host header of its own. Tests that set further
// options or expect a refusal call server::start themselves, whose result holds either a server or
// an error.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Must stay equal to the literal the share_page_dir constructor writes, because the tests compare
// served bodies with this constant.
const std::string kPageHtml = "<!doctype html><html><head><title>Share</title></head></html>";

// A share page build beside a secret that must never be served.
class share_page_dir {
 public:
  // The entry name also ends the directory name, so process 4711 with index.html gets
  // skiffly-page-4711-index.html and parallel test processes stay apart.
  explicit share_page_dir(const std::string& entry) {
    base_ =
        fs::temp_directory_path() / ("skiffly-page-" + std::to_string(::getpid()) + "-" + entry);
    // Clears what an aborted run with the same process id left behind; create_symlink below would
    // throw if its link already existed.
    fs::remove_all(base_);
    write_file(root() / entry, "<!doctype html><html><head><title>Share</title></head></html>");
    write_file(root() / "assets" / "share-1a2b.js", "console.log('share');");
    write_file(root() / "assets" / "share-1a2b.css", "body{margin:0}");
    write_file(base_ / "secret.txt", "secret");
    // The link lies inside the page directory by name but leads out of it, so checking the text of
    // the path is not enough to refuse it.
    fs::create_symlink(base_ / "secret.txt", root() / "assets" / "leak.txt");
  }
  ~share_page_dir() { fs::remove_all(base_); }

  fs::path root() const { return base_ / "page"; }

 private:
  fs::path base_;
};

// Opens a new connection for each call and blocks without a timeout. A failed connect, write or
// read throws, which fails the calling test.
http::response<http::string_body> request(unsigned short port, http::verb verb,
                                          const std::string& target) {
  boost::asio::io_context ioc;
  boost::beast::tcp_stream stream(ioc);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(stream, req);
  boost::beast::flat_buffer buffer;
  // Only a parser can be told to skip the body. Without that, reading a HEAD response would wait
  // for the bytes its Content-Length announces.
  http::response_parser<http::string_body> parser;
  parser.skip(verb == http::verb::head);  // a HEAD response announces a body it does not carry
  http::read(stream, buffer, parser);
  return parser.release();
}

TEST(SharePage, quick_serves_the_page_and_assets_come_with_their_content_type) {
  const share_page_dir dir("index.html");
  const auto server = testing::start_server({}, dir.root());
  struct page_case {
    std::string target;
    http::status status;
    std::string content_type;
    std::string body;
  };
  // A query or a trailing slash still reaches the page, while /index.html is not found although
  // that file exists in the directory. Rows that are not ok leave type and body empty because the
  // loop does not compare them.
  const std::vector<page_case> cases = {
      {"/quick", http::status::ok, "text/html; charset=utf-8", kPageHtml},
      {"/quick/", http::status::ok, "text/html; charset=utf-8", kPageHtml},
      {"/quick?from=link", http::status::ok, "text/html; charset=utf-8", kPageHtml},
      {"/assets/share-1a2b.js", http::status::ok, "text/javascript; charset=utf-8",
       "console.log('share');"},
      {"/assets/share-1a2b.css", http::status::ok, "text/css; charset=utf-8", "body{margin:0}"},
      {"/assets/missing.js", http::status::not_found, "", ""},
      {"/index.html", http::status::not_found, "", ""},
      {"/", http::status::not_found, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = request(server->port(), http::verb::get, c.target);
    EXPECT_EQ(res.result(), c.status);
    if (c.status != http::status::ok) continue;
    EXPECT_EQ(res[http::field::content_type], c.content_type);
    EXPECT_EQ(res.body(), c.body);
  }
}

TEST(SharePage, nothing_outside_the_page_directory_is_served) {
  const share_page_dir dir("index.html");
  const auto server = testing::start_server({}, dir.root());
  // From page/assets, two steps up reach the secret. The next two spell the same path with %2e for
  // a dot and %2f for a slash, so they matter once the target is decoded. In the double slash case
  // the rest after /assets/ is the absolute /etc/passwd, and joining an absolute path with
  // fs::path drops the base directory.
  const std::vector<std::string> targets = {
      "/assets/../../secret.txt",
      "/assets/%2e%2e/%2e%2e/secret.txt",
      "/assets/..%2f..%2fsecret.txt",
      "/assets//etc/passwd",
      "/assets/leak.txt",
      "/quick/../secret.txt",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const auto res = request(server->port(), http::verb::get, target);
    EXPECT_EQ(res.result(), http::status::bad_request);
    // Also fails if the error body repeats the target, since most of these targets contain the
    // word.
    EXPECT_EQ(res.body().find("secret"), std::string::npos);
  }
}

TEST(SharePage, a_build_with_share_html_serves_that_at_quick) {
  const share_page_dir dir("share.html");
  const auto server = testing::start_server({}, dir.root());
  const auto res = request(server->port(), http::verb::get, "/quick");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), kPageHtml);
  EXPECT_EQ(request(server->port(), http::verb::post, "/quick").result(),
            http::status::method_not_allowed);
}

TEST(SharePage, a_directory_without_a_page_is_refused_at_start) {
  const share_page_dir dir("index.html");
  server_options options;
  // Port 0 lets the system pick a free port, so a port already in use cannot be the cause of the
  // refusal.
  options.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
  options.share_page = dir.root() / "assets" / "nowhere";
  auto started = server::start(options, 1);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text.find("does not exist"), std::string::npos);
  // This directory exists, so it passes the first check and is refused for lacking an entry page.
  options.share_page = dir.root() / "assets";
  started = server::start(options, 1);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text.find("holds neither index.html nor share.html"),
            std::string::npos);
}

TEST(SharePage, every_page_response_carries_the_content_policy_and_security_headers) {
  const share_page_dir dir("index.html");
  const auto server = testing::start_server({}, dir.root());
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  for (const std::string target : {"/quick", "/assets/share-1a2b.js", "/assets/share-1a2b.css"}) {
    for (const auto verb : {http::verb::get, http::verb::head}) {
      SCOPED_TRACE(target);
      const auto res = request(server->port(), verb, target);
      ASSERT_EQ(res.result(), http::status::ok);
      const std::string policy(res["Content-Security-Policy"]);
      EXPECT_EQ(policy,
                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                "connect-src 'self' ws://" +
                    host + " wss://" + host +
                    "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
      EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
      EXPECT_EQ(res["X-Frame-Options"], "DENY");
    }
  }
  // Pages the server does not have get no page policy to lean on, and need none.
  EXPECT_EQ(request(server->port(), http::verb::get, "/assets/missing.js").result(),
            http::status::not_found);
}

TEST(SharePage, a_server_told_the_signalling_url_names_it_in_the_page_and_allows_only_it) {
  const share_page_dir dir("index.html");
  log::sink_from_environment();
  server_options options;
  options.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
  options.share_page = dir.root();
  // The path and the ampersand are there on purpose: the policy keeps only scheme, host and port,
  // and the page must carry the ampersand escaped as &amp;.
  options.signalling_url = "wss://signal.home.test:8443/ws?a=1&b=2";
  auto started = server::start(options, 1);
  ASSERT_TRUE(started) << started.error().text;
  const auto& server = started.value();

  const auto page = request(server->port(), http::verb::get, "/quick");
  ASSERT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page.body(),
            "<!doctype html><html><head><meta name=\"skiffly-signalling-url\" "
            "content=\"wss://signal.home.test:8443/ws?a=1&amp;b=2\"><title>Share</title></head>"
            "</html>");
  // The length has to count the inserted tag: the 61 bytes on disk become 150 here.
  EXPECT_EQ(page[http::field::content_length], std::to_string(page.body().size()));
  const std::string policy(page["Content-Security-Policy"]);
  // The separators on both sides prove that this origin is the only source in connect-src, without
  // 'self'.
  EXPECT_NE(policy.find("; connect-src wss://signal.home.test:8443; "), std::string::npos)
      << policy;
  EXPECT_EQ(policy.find("'self' ws"), std::string::npos) << policy;
  const auto head = request(server->port(), http::verb::head, "/quick");
  EXPECT_EQ(head[http::field::content_length], std::to_string(page.body().size()));
  // Assets are served as they are.
  EXPECT_EQ(request(server->port(), http::verb::get, "/assets/share-1a2b.js").body(),
            "console.log('share');");
}

TEST(SharePage, a_server_told_the_stun_url_names_it_in_the_page_beside_its_own_signalling) {
  const share_page_dir dir("index.html");
  log::sink_from_environment();
  server_options options;
  options.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
  options.share_page = dir.root();
  options.stun_url = "stun:198.51.100.1:3478";
  auto started = server::start(options, 1);
  ASSERT_TRUE(started) << started.error().text;
  const auto& server = started.value();

  const auto page = request(server->port(), http::verb::get, "/quick");
  ASSERT_EQ(page.result(), http::status::ok);
  // Comparing the whole body also proves that no signalling tag is added when only the STUN URL is
  // set.
  EXPECT_EQ(page.body(),
            "<!doctype html><html><head><meta name=\"skiffly-stun-url\" "
            "content=\"stun:198.51.100.1:3478\"><title>Share</title></head></html>");
  // No signalling URL named: the page signals to the server that served it.
  const std::string policy(page["Content-Security-Policy"]);
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
}

TEST(SharePage, a_host_header_that_is_not_a_plain_host_stays_out_of_the_policy) {
  const share_page_dir dir("index.html");
  const auto server = testing::start_server({}, dir.root());
  boost::asio::io_context ioc;
  boost::beast::tcp_stream stream(ioc);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  http::request<http::empty_body> req{http::verb::get, "/quick", 11};
  // Copied into the policy as it is, the semicolon would end connect-src and start a script-src
  // directive that allows any source. The request is built by hand because the helper always sends
  // the real host.
  req.set(http::field::host, "evil.test; script-src *");
  http::write(stream, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  const std::string policy(res["Content-Security-Policy"]);
  EXPECT_NE(policy.find("connect-src 'self'; "), std::string::npos) << policy;
  EXPECT_EQ(policy.find("evil"), std::string::npos) << policy;
}

}  // namespace
}  // namespace skiffly::server
