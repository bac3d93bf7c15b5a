// Real parts for the updater's tests: a private directory, a CA and an HTTPS release server on
// loopback, minisign key pairs and signatures made by minisign itself, Debian packages made by
// dpkg-deb, and stand-ins for pkexec and sudo that record how they were called.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"

namespace skiffly::updater::testing {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);
Bytes to_bytes(std::string_view text);
std::string base64(std::string_view data);

// Runs a tool and fails the test (by exception) when it does not exit with 0.
std::string run_tool(const std::vector<std::string>& argv);

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl tool. Trusting
// the CA sets SSL_CERT_FILE, the way a system trust store would be swapped in.
struct TestCertificates {
  explicit TestCertificates(const fs::path& dir);
  void trust() const;
  fs::path ca;
  fs::path server_cert;
  fs::path server_key;
};

struct Route {
  unsigned status = 200;
  std::string body;
  // When set, the body is sent one byte at a time with this pause before each.
  std::chrono::milliseconds trickle{0};
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string accept;
  std::string user_agent;
  std::size_t header_count = 0;
};

// An HTTPS server on 127.0.0.1 answering from a table of routes; unknown paths get 404.
class HttpsServer {
 public:
  explicit HttpsServer(const TestCertificates& certificates);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void route(const std::string& target, Route route);
  std::string url(std::string_view target) const;
  std::vector<SeenRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A minisign key pair without password, made by minisign.
struct MinisignKey {
  explicit MinisignKey(const fs::path& dir);
  // The public-key file base64-encoded, as the build configures it.
  std::string setting() const;
  // Signs the file's bytes; the result is the signature file base64-encoded, as the
  // manifest carries it. `legacy` makes minisign's pre-hashing-free "Ed" signature. The file
  // signed is named `file_name`, which minisign's default trusted comment names.
  std::string sign(std::string_view content, bool legacy = false,
                   std::string_view trusted_comment = {},
                   std::string_view file_name = "skiffly-desktop_1.0.5_amd64.deb") const;
  fs::path dir;
  fs::path public_key;
  fs::path secret_key;
};

// A small Debian package built by dpkg-deb.
std::string make_deb(const fs::path& dir, std::string_view version,
                     std::string_view package = "skiffly-desktop");

// A stand-in for pkexec, sudo or dpkg: a script that records its arguments, the package it was
// handed (a copy of the argument ending in ".deb", with its mode), the signature file (ending
// in ".minisig") and its standard input, prints `output` and exits with `code`.
struct StandInTool {
  StandInTool(const fs::path& dir, std::string_view name, int code, std::string_view output = {});
  bool called() const;
  std::vector<std::string> arguments() const;
  std::string package() const;
  std::string package_mode() const;
  std::string signature() const;
  std::string input() const;
  fs::path program;
  fs::path record;
};

// Captures log lines for the lifetime of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

}  // namespace skiffly::updater::testing
