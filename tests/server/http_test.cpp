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

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A share page build beside a secret that must never be served.
class share_page_dir {
 public:
  explicit share_page_dir(const std::string& entry) {
    base_ =
        fs::temp_directory_path() / ("skiffly-page-" + std::to_string(::getpid()) + "-" + entry);
    fs::remove_all(base_);
    write_file(root() / entry, "<!doctype html><title>Share</title>");
    write_file(root() / "assets" / "share-1a2b.js", "console.log('share');");
    write_file(root() / "assets" / "share-1a2b.css", "body{margin:0}");
    write_file(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root() / "assets" / "leak.txt");
  }
  ~share_page_dir() { fs::remove_all(base_); }

  fs::path root() const { return base_ / "page"; }

 private:
  fs::path base_;
};

http::response<http::string_body> request(unsigned short port, http::verb verb,
                                          const std::string& target) {
  boost::asio::io_context ioc;
  boost::beast::tcp_stream stream(ioc);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return res;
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
  const std::vector<page_case> cases = {
      {"/quick", http::status::ok, "text/html; charset=utf-8",
       "<!doctype html><title>Share</title>"},
      {"/quick/", http::status::ok, "text/html; charset=utf-8",
       "<!doctype html><title>Share</title>"},
      {"/quick?from=link", http::status::ok, "text/html; charset=utf-8",
       "<!doctype html><title>Share</title>"},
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
    EXPECT_EQ(res.body().find("secret"), std::string::npos);
  }
}

TEST(SharePage, a_build_with_share_html_serves_that_at_quick) {
  const share_page_dir dir("share.html");
  const auto server = testing::start_server({}, dir.root());
  const auto res = request(server->port(), http::verb::get, "/quick");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "<!doctype html><title>Share</title>");
  EXPECT_EQ(request(server->port(), http::verb::post, "/quick").result(),
            http::status::method_not_allowed);
}

TEST(SharePage, a_directory_without_a_page_is_refused_at_start) {
  const share_page_dir dir("index.html");
  server_options options;
  options.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
  options.share_page = dir.root() / "assets" / "nowhere";
  auto started = server::start(options, 1);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text.find("does not exist"), std::string::npos);
  options.share_page = dir.root() / "assets";
  started = server::start(options, 1);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text.find("holds neither index.html nor share.html"),
            std::string::npos);
}

}  // namespace
}  // namespace skiffly::server
