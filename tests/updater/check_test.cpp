/*
 * Checks how an update offer is found, by running a real request against a local release server.
 * Each test first scripts the answer on the manifest path, then builds an Updater from the
 * fixture's config() and reads what check() returns. That result has two layers: an error when the
 * check failed, and otherwise an optional that is empty when there is nothing newer. The server's
 * request list and the captured log show what happened on the way.
 */
#include <gtest/gtest.h>

#include "updater/release_fixture.hpp"

namespace skiffly::updater {
namespace {

using namespace testing;

using UpdateCheck = ReleaseServerTest;

// check() hands url and signature on as they stand, so the tests can compare them with these
// entries directly. Neither package is downloaded here.
const Json kDebEntry{{"url", "https://releases.test/skiffly-desktop_1.0.5_amd64.deb"},
                     {"signature", "c2lnLWRlYg=="}};
const Json kPlainEntry{{"url", "https://releases.test/skiffly-1.0.5.tar.gz"},
                       {"signature", "c2lnLXBsYWlu"}};

// Status 204 is a successful check with an empty optional, not an error, so both layers are looked
// at.
TEST_F(UpdateCheck, NoContentMeansNoUpdate) {
  server.route(kManifestPath, {204, ""});
  const auto found = Updater(config()).check();
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_FALSE(found->has_value());
}

TEST_F(UpdateCheck, AsksForJsonNamingTheUpdaterAndItsVersion) {
  server.route(kManifestPath, {204, ""});
  ASSERT_TRUE(Updater(config()).check().ok());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kManifestPath);
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].user_agent, "skiffly-updater/1.0.4");
  EXPECT_EQ(seen[0].header_count, 3u) << "Host, User-Agent and Accept, nothing else";
}

// The running version is 1.0.4. A leading v does not count in the comparison: v1.0.4 equals the
// running version and gives no update, while v1.0.5 is greater and gives one.
TEST_F(UpdateCheck, OnlyAGreaterVersionIsAnUpdate) {
  struct Case {
    const char* version;
    bool update;
  };
  for (const auto& c : {Case{"1.0.4", false}, Case{"v1.0.4", false}, Case{"1.0.3", false},
                        Case{"1.0.5", true}, Case{"v1.0.5", true}}) {
    serve_manifest({{"version", c.version}, {"platforms", {{"linux-x86_64", kPlainEntry}}}});
    const auto found = Updater(config()).check();
    ASSERT_TRUE(found.ok()) << c.version << ": " << found.error().text;
    // This has to be an ASSERT, because the optional is dereferenced below when an update is
    // expected.
    ASSERT_EQ(found->has_value(), c.update) << c.version;
    if (c.update) {
      EXPECT_EQ((*found)->version, "1.0.5");
    }
  }
}

TEST_F(UpdateCheck, StaticFormPrefersTheDebEntryAndFallsBackToTheKeyWithoutKind) {
  serve_manifest({{"version", "1.0.5"}, {"platforms", {{"linux-x86_64", kPlainEntry}}}});
  auto found = Updater(config()).check();
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->download.url, kPlainEntry["url"]);
  EXPECT_EQ((*found)->download.signature, kPlainEntry["signature"]);

  // With both keys present the more specific linux-x86_64-deb wins.
  serve_manifest({{"version", "1.0.5"},
                  {"platforms", {{"linux-x86_64", kPlainEntry}, {"linux-x86_64-deb", kDebEntry}}}});
  found = Updater(config()).check();
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->download.url, kDebEntry["url"]);
  EXPECT_EQ((*found)->download.signature, kDebEntry["signature"]);

  // A copy of unknown package kind never takes the deb entry.
  found = Updater(config("")).check();
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->download.url, kPlainEntry["url"]);
}

TEST_F(UpdateCheck, DynamicFormGivesItsDownloadWithVersionDateAndNotes) {
  // This form has url and signature at the top level and no platforms table. The v is dropped from
  // update.version, while raw keeps the manifest's own spelling.
  serve_manifest({{"version", "v1.0.5"},
                  {"notes", "Faster transfers"},
                  {"pub_date", "2026-12-01T10:00:00Z"},
                  {"url", kDebEntry["url"]},
                  {"signature", kDebEntry["signature"]}});
  const auto found = Updater(config()).check();
  ASSERT_TRUE(found.ok() && found->has_value());
  const Update& update = **found;
  EXPECT_EQ(update.current_version, "1.0.4");
  EXPECT_EQ(update.version, "1.0.5");
  EXPECT_EQ(update.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(update.body, "Faster transfers");
  EXPECT_EQ(update.download.url, kDebEntry["url"]);
  EXPECT_EQ(update.raw["version"], "v1.0.5");
}

TEST_F(UpdateCheck, EntryWithoutSignatureFailsTheCheck) {
  // One manifest of each form, both with a url, so the absent signature is what ends the check.
  for (const Json& manifest :
       {Json{{"version", "1.0.5"}, {"url", kDebEntry["url"]}},
        Json{{"version", "1.0.5"},
             {"platforms", {{"linux-x86_64-deb", {{"url", kDebEntry["url"]}}}}}}}) {
    serve_manifest(manifest);
    const auto found = Updater(config()).check();
    ASSERT_FALSE(found.ok()) << manifest.dump();
    EXPECT_EQ(found.error().text, "the `signature` field was not set on the updater response");
  }
}

TEST_F(UpdateCheck, UnsuccessfulStatusIsLoggedAndFailsTheCheck) {
  for (unsigned status : {404u, 500u, 503u}) {
    // A fresh capture for each status, so a line logged for 404 cannot satisfy the expectation for
    // 500.
    LogCapture log;
    // The body names a version far above 1.0.4, so a check that ignored the status would not go
    // unnoticed.
    server.route(kManifestPath, {status, "{\"version\":\"9.9.9\"}"});
    const auto found = Updater(config()).check();
    ASSERT_FALSE(found.ok()) << status;
    EXPECT_EQ(found.error().text, "Could not fetch a valid release JSON from the remote");
    EXPECT_TRUE(log.contains("update endpoint did not respond with a successful status code"))
        << status;
  }
}

TEST_F(UpdateCheck, BodyThatIsNotAManifestIsLoggedWithTheReasonAndFailsTheCheck) {
  LogCapture log;
  server.route(kManifestPath, {200, "<html>maintenance</html>"});
  const auto found = Updater(config()).check();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text, "the update response is not valid JSON");
  EXPECT_TRUE(
      log.contains("failed to deserialize update response: the update response is not valid JSON"));
}

TEST_F(UpdateCheck, EndpointThatIsNotHttpsIsRefusedWithoutARequest) {
  const auto https = server.url(kManifestPath);
  // substr(5) cuts off "https" and keeps "://" and the rest, so the first two endpoints differ
  // from the working one in scheme alone. The third has no scheme at all.
  for (const std::string& endpoint : {"http" + https.substr(5), "ftp" + https.substr(5),
                                      std::string("releases.test/update.json")}) {
    auto c = config();
    c.endpoint = endpoint;
    const auto found = Updater(c).check();
    ASSERT_FALSE(found.ok()) << endpoint;
    EXPECT_EQ(found.error().text,
              "The configured updater endpoint must use a secure protocol like `https`.");
  }
  // The http endpoint names the host and port of the running server, so an empty list shows that
  // the refusal came before a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCheck, ServerWithAnUntrustedCertificateFailsTheCheck) {
  server.route(kManifestPath, {204, ""});
  TempDir other;
  TestCertificates stranger(other.path());
  // Trust moves to a second set of certificates, which did not issue the one the server presents.
  // This has to happen before check() connects.
  stranger.trust();
  const auto found = Updater(config()).check();
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().text.find("failed"), std::string::npos) << found.error().text;
  // The connection fails before the request is sent, so the route above is never asked for.
  EXPECT_EQ(requests_for(kManifestPath), 0u);
}

}  // namespace
}  // namespace skiffly::updater
