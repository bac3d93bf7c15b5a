/*
 * Checks how the embedded page is found, unpacked and guarded by its content security policy.
 * Lookup is tested on small tables made here, while one test goes through the assets really built
 * into the program. That test ties the parts together: the script named in the document, its
 * unpacked bytes and the digest placed in the policy must agree, or a browser would refuse to run
 * the script.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "framework/assets.hpp"

namespace skiffly {
namespace {

std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // A digest of 32 bytes encodes to 44 characters, and `EVP_EncodeBlock` adds a closing zero, so
  // 64 bytes are enough.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, sizeof digest);
  return reinterpret_cast<char*>(encoded);
}

TEST(Assets, LookupFallsBackToHtmlIndexAndDocument) {
  // Lookup goes by path alone and never unpacks the content, so one dummy byte serves every entry.
  static const std::uint8_t none[] = {0};
  const Asset table[] = {
      {"/index.html", none, 1},
      {"/about.html", none, 1},
      {"/guide/index.html", none, 1},
      {"/assets/index-abc.js", none, 1},
  };
  struct Case {
    std::string_view path;
    std::string_view served;
  };
  // Any path that matches nothing gets the document, even one that looks like a script.
  const Case cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/guide", "/guide/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/no/such/thing", "/index.html"},
      {"/assets/missing.js", "/index.html"},
  };
  for (const Case& c : cases) {
    const Asset* asset = find_asset(table, c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->path, c.served) << c.path;
  }
  // With no document in the table there is nothing to fall back to, and the result is null.
  const Asset without_document[] = {{"/a.js", none, 1}};
  EXPECT_EQ(find_asset(without_document, "/b.js"), nullptr);
}

TEST(Assets, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-X.css"), "text/css");
  EXPECT_EQ(content_type_for("/assets/index-X.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/icon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
}

TEST(Assets, EmbeddedPageHasOneDocumentAndItsScriptDigestMatchesTheServedBytes) {
  const auto table = embedded_assets();
  ASSERT_NE(find_asset(table, "/index.html"), nullptr);
  const Asset* document = find_asset(table, "/");
  ASSERT_NE(document, nullptr);
  auto html = decompress(*document);
  ASSERT_TRUE(html.ok()) << html.error().text;
  EXPECT_NE(html->find("<div id=\"root\">"), std::string::npos);

  int scripts = 0;
  for (const Asset& asset : table) {
    auto body = decompress(asset);
    ASSERT_TRUE(body.ok()) << body.error().text;
    // The recorded size is that of the unpacked bytes, not of the stored ones.
    EXPECT_EQ(body->size(), asset.size);
    if (asset.path.starts_with("/assets/") && asset.path.ends_with(".js")) {
      ++scripts;
      EXPECT_NE(html->find(std::string(asset.path)), std::string::npos) << "document loads it";
      // The digest must cover the unpacked script, since that is what the browser hashes.
      EXPECT_EQ(embedded_script_hash(), "'sha256-" + sha256_base64(*body) + "'");
    }
  }
  // There is one digest for the whole page, so a second script could not match it.
  EXPECT_EQ(scripts, 1);
}

TEST(Assets, CorruptStoredBytesAreAnErrorNotAPage) {
  static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  const Asset asset{"/index.html", garbage, 10};
  auto body = decompress(asset);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text, "asset /index.html could not be decompressed");
}

TEST(ContentSecurityPolicy, FixedDirectivesInOrderThenTheScriptDigest) {
  EXPECT_EQ(content_security_policy("skiffly.app", "'sha256-abc='"),
            "default-src 'self'; "
            "frame-src https://skiffly.app https://*.skiffly.app; "
            "connect-src 'self' https://skiffly.app https://*.skiffly.app wss://skiffly.app "
            "wss://*.skiffly.app; "
            "style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-abc='");
}

TEST(ContentSecurityPolicy, TheUsersSignallingServerJoinsConnectSrc) {
  const std::string policy =
      content_security_policy("skiffly.app", "'sha256-abc='", "ws://127.0.0.1:47400");
  // The text searched for runs on into `style-src`, which shows that the extra server is added at
  // the end of its own directive.
  EXPECT_NE(policy.find("wss://*.skiffly.app ws://127.0.0.1:47400; style-src"), std::string::npos)
      << policy;
}

}  // namespace
}  // namespace skiffly
