/*
 * Checks how JSON text becomes a release manifest and how one download is then picked from it for
 * a target. Most cases start from a Json value or a raw string, go through
 * ReleaseManifest::decode, and go on to download_for, which yields a URL and a signature. Failures
 * come at two stages: decode refuses bodies of the wrong shape, while download_for refuses
 * well-formed manifests that hold nothing usable for the target. Error texts are compared word for
 * word, so a changed message needs a changed row here.
 */
#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace skiffly::updater {
namespace {

const Target kDebTarget{"linux", "x86_64", "deb"};
// An empty third field stands for an unknown package kind. It adds no suffix, so the key list
// holds one entry and no trailing dash.
const Target kUnknownKind{"linux", "x86_64", ""};

TEST(Manifest, PlatformKeysAreTriedWithThePackageKindFirst) {
  // Comparing vectors also checks the order, which is the order of preference: the key with the
  // package kind comes before the general one.
  EXPECT_EQ(kDebTarget.platform_keys(),
            (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(kUnknownKind.platform_keys(), (std::vector<std::string>{"linux-x86_64"}));
}

TEST(Manifest, ChoosesTheDownloadForTheRunningCopy) {
  const Json deb{{"url", "https://r/deb"}, {"signature", "sig-deb"}};
  const Json plain{{"url", "https://r/plain"}, {"signature", "sig-plain"}};
  struct Case {
    const char* name;
    Json manifest;
    Target target;
    std::string url;
    std::string signature;
  };
  // The rows give the order of choice. In the fourth, the deb entry exists but lacks a signature,
  // so the search goes on to `linux-x86_64` instead of failing. In the last there is no
  // `platforms` object, so the top-level pair serves the target.
  const Case cases[] = {
      {"only the key without kind",
       {{"platforms", {{"linux-x86_64", plain}}}},
       kDebTarget,
       "https://r/plain",
       "sig-plain"},
      {"both keys: the deb one",
       {{"platforms", {{"linux-x86_64", plain}, {"linux-x86_64-deb", deb}}}},
       kDebTarget,
       "https://r/deb",
       "sig-deb"},
      {"unknown kind ignores the deb key",
       {{"platforms", {{"linux-x86_64", plain}, {"linux-x86_64-deb", deb}}}},
       kUnknownKind,
       "https://r/plain",
       "sig-plain"},
      {"deb entry without signature falls back",
       {{"platforms", {{"linux-x86_64", plain}, {"linux-x86_64-deb", {{"url", "https://r/deb"}}}}}},
       kDebTarget,
       "https://r/plain",
       "sig-plain"},
      {"dynamic form",
       {{"url", "https://r/any"}, {"signature", "sig-any"}},
       kDebTarget,
       "https://r/any",
       "sig-any"},
  };
  for (const auto& c : cases) {
    Json body = c.manifest;
    // Decoding fails without a version, so one is put into a copy of each body to keep the rows
    // down to the fields under test.
    body["version"] = "1.0.5";
    const auto manifest = ReleaseManifest::decode(body.dump());
    ASSERT_TRUE(manifest.ok()) << c.name << ": " << manifest.error().text;
    const auto download = manifest->download_for(c.target);
    ASSERT_TRUE(download.ok()) << c.name << ": " << download.error().text;
    EXPECT_EQ(download->url, c.url) << c.name;
    EXPECT_EQ(download->signature, c.signature) << c.name;
  }
}

TEST(Manifest, MissingDownloadFieldsFailWithTheirTexts) {
  struct Case {
    Json manifest;
    Target target;
    std::string error;
  };
  // An entry that is found but incomplete gives the missing-field error, not the not-found one.
  // The not-found text depends on how many keys were tried: the deb target has two and gets "none
  // of the platforms", the target without a kind has one and gets "the platform".
  const Case cases[] = {
      {{{"url", "https://r/any"}},
       kDebTarget,
       "the `signature` field was not set on the updater response"},
      {{{"signature", "sig"}}, kDebTarget, "the `url` field was not set on the updater response"},
      {{{"platforms", {{"linux-x86_64", {{"url", "https://r/plain"}}}}}},
       kDebTarget,
       "the `signature` field was not set on the updater response"},
      {{{"platforms", {{"linux-x86_64-deb", {{"signature", "sig"}}}}}},
       kDebTarget,
       "the `url` field was not set on the updater response"},
      {{{"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}},
       kDebTarget,
       "none of the platforms `linux-x86_64-deb`, `linux-x86_64` were found in the response "
       "`platforms` object"},
      {{{"platforms", {{"linux-x86_64-deb", {{"url", "u"}, {"signature", "s"}}}}}},
       kUnknownKind,
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
  };
  for (const auto& c : cases) {
    Json body = c.manifest;
    body["version"] = "1.0.5";
    const auto manifest = ReleaseManifest::decode(body.dump());
    // Decoding must succeed even with a URL or signature absent, because that gap is reported only
    // once a download is asked for.
    ASSERT_TRUE(manifest.ok()) << body.dump();
    const auto download = manifest->download_for(c.target);
    ASSERT_FALSE(download.ok()) << body.dump();
    EXPECT_EQ(download.error().text, c.error) << body.dump();
  }
}

TEST(Manifest, KeepsNotesDateAndTheRawManifest) {
  const Json body{{"version", "v1.0.5"},
                  {"notes", "Faster transfers"},
                  {"pub_date", "2026-12-01T10:00:00Z"},
                  {"url", "https://r/any"},
                  {"signature", "sig"}};
  const auto manifest = ReleaseManifest::decode(body.dump());
  ASSERT_TRUE(manifest.ok());
  // The leading `v` is dropped from the parsed version, while `raw` below still equals the body
  // with "v1.0.5" in it.
  EXPECT_EQ(manifest->version.text(), "1.0.5");
  EXPECT_EQ(manifest->notes, "Faster transfers");
  EXPECT_EQ(manifest->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(manifest->raw, body);
}

TEST(Manifest, BodiesThatAreNotManifestsAreRefusedWithTheReason) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Wrong types are told apart from bad values: the number 105 fails as a type, the string "one"
  // as a version. The last row shows that platform entries are checked during decoding, before a
  // target is known.
  const Case cases[] = {
      {"<html>oops</html>", "the update response is not valid JSON"},
      {"[1,2]", "invalid type: array, expected a release manifest object"},
      {R"({"url":"u","signature":"s"})", "missing field `version`"},
      {R"({"version":105})", "invalid type for `version`: number, expected a string"},
      {R"({"version":"one"})", "invalid version `one`: expected MAJOR.MINOR.PATCH"},
      {R"({"version":"1.0.5","notes":3})", "invalid type for `notes`: number, expected a string"},
      {R"({"version":"1.0.5","platforms":[]})",
       "invalid type for `platforms`: array, expected an object"},
      {R"({"version":"1.0.5","platforms":{"linux-x86_64":{"url":1}}})",
       "invalid type for `url` of platform `linux-x86_64`: number, expected a string"},
  };
  for (const auto& c : cases) {
    const auto manifest = ReleaseManifest::decode(c.body);
    ASSERT_FALSE(manifest.ok()) << c.body;
    EXPECT_EQ(manifest.error().text, c.error) << c.body;
  }
}

}  // namespace
}  // namespace skiffly::updater
