// A release server on loopback with its own CA, a release key pair and a private directory for
// the stand-in package tools: the surroundings of every networked updater test.
#pragma once

#include <gtest/gtest.h>

#include "updater/support.hpp"
#include "updater/updater.hpp"

namespace skiffly::updater::testing {

inline constexpr char kManifestPath[] = "/desktop/update.json";
inline constexpr char kPackagePath[] = "/desktop/skiffly-desktop_1.0.5_amd64.deb";
// Where the host expects the install helper; the stand-in pkexec only records it.
inline constexpr char kHelper[] = "/usr/lib/skiffly/skiffly-install-update";

class ReleaseServerTest : public ::testing::Test {
 protected:
  ReleaseServerTest() { certificates.trust(); }

  TempDir dir;
  TestCertificates certificates{dir.path()};
  HttpsServer server{certificates};
  MinisignKey key{dir / "release-key"};
  TempDir install_dir;

  UpdaterConfig config(std::string package_kind = "deb") const {
    UpdaterConfig c;
    c.endpoint = server.url(kManifestPath);
    c.pubkey = key.setting();
    c.current_version = "1.0.4";
    c.package_name = "skiffly-desktop";
    c.target = Target{"linux", "x86_64", std::move(package_kind)};
    c.install.pkexec = (dir / "no-pkexec").string();
    c.install.sudo = (dir / "no-sudo").string();
    c.install.temp_dir = install_dir.path().string();
    c.install.helper = kHelper;
    return c;
  }

  void serve_manifest(const Json& manifest) { server.route(kManifestPath, {200, manifest.dump()}); }

  // Serves `file` and a dynamic-form manifest for version 1.0.5 with `signature`.
  void offer(const std::string& file, const std::string& signature) {
    server.route(kPackagePath, {200, file});
    serve_manifest({{"version", "1.0.5"},
                    {"notes", "Faster transfers"},
                    {"pub_date", "2026-12-01T10:00:00Z"},
                    {"url", server.url(kPackagePath)},
                    {"signature", signature}});
  }

  // The update that a check against the server finds; fails the test when there is none.
  Update checked_update(const Updater& updater) const {
    auto found = updater.check();
    if (!found) throw std::runtime_error("check failed: " + found.error().text);
    if (!*found) throw std::runtime_error("check found no update");
    return **found;
  }

  std::size_t requests_for(std::string_view target) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == target;
    return n;
  }
};

}  // namespace skiffly::updater::testing
