/*
 * Tests key and signature parsing and the verification built on them, with key pairs and
 * signatures made by the minisign tool itself. Fixture tests get a fresh directory and key pair
 * each, and mostly go through check(), which parses a signature and then verifies data against the
 * configured key. The key id and base64 tests need no key and stand outside the fixture.
 */
#include <gtest/gtest.h>

#include "updater/minisign.hpp"
#include "updater/support.hpp"

namespace skiffly::updater {
namespace {

using namespace testing;

class Minisign : public ::testing::Test {
 protected:
  // Must stay above `key`: members are initialised in declaration order, and the key pair is
  // written into this directory.
  TempDir dir;
  MinisignKey key{dir / "release-key"};
  const std::string file = "the update's bytes\n";

  PublicKey configured_key() const {
    auto parsed = PublicKey::from_setting(key.setting());
    // A gtest ASSERT works only in functions returning void, so a bad key is reported by throwing,
    // which gtest counts as a failure.
    if (!parsed) throw std::runtime_error(parsed.error().text);
    return *parsed;
  }

  Status check(const std::string& signature_base64, std::string_view data) const {
    auto signature = Signature::from_base64(signature_base64);
    // A parse error comes back through the same Status as a failed verification, so the text is
    // what tells them apart.
    if (!signature) return std::move(signature).error();
    return verify(configured_key(), *signature, to_bytes(data));
  }
};

TEST_F(Minisign, ConfiguredKeyCarriesTheIdThatMinisignNames) {
  const auto pub = read_file(key.public_key);
  const auto parsed = configured_key();
  // "untrusted comment: minisign public key <ID>"
  EXPECT_NE(pub.find("public key " + key_id_text(parsed.id)), std::string::npos) << pub;
  // The file has a comment line and a key line, 113 bytes with a 16-digit id. That makes 38 groups
  // of three, and 38 * 4 = 152 characters.
  EXPECT_EQ(key.setting().size(), 152u);
}

TEST(MinisignKeyId, PrintedAsALittleEndianHexNumberWithoutLeadingZeros) {
  const struct {
    KeyId id;
    const char* text;
  } cases[] = {
      {{0x84, 0xBF, 0x91, 0x04, 0xF5, 0x70, 0xD2, 0x08}, "8D270F50491BF84"},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xA8}, "A807060504030201"},
      {{0x0F, 0, 0, 0, 0, 0, 0, 0}, "F"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

TEST_F(Minisign, PrehashedAndLegacySignaturesBothVerify) {
  for (bool legacy : {false, true}) {
    const auto signature = key.sign(file, legacy);
    const auto parsed = Signature::from_base64(signature);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed->prehashed, !legacy);
    const auto verified = check(signature, file);
    EXPECT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error().text;
  }
}

TEST_F(Minisign, ChangedFileIsRefused) {
  for (bool legacy : {false, true}) {
    const auto verified = check(key.sign(file, legacy), "the update's bytes, changed\n");
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().text, "the update's signature does not match the downloaded file");
  }
}

TEST_F(Minisign, SignatureFromAnotherKeyIsRefusedByItsKeyId) {
  // A directory of its own keeps this pair from replacing the fixture's key files. The content
  // stays the same, so only the signer differs.
  const MinisignKey other(dir / "other-key");
  const auto signature = other.sign(file);
  const auto verified = check(signature, file);
  ASSERT_FALSE(verified.ok());
  const auto other_id = Signature::from_base64(signature)->key_id;
  EXPECT_EQ(verified.error().text, "the update was signed with key " + key_id_text(other_id) +
                                       ", not with the configured key " +
                                       key_id_text(configured_key().id));
}

TEST_F(Minisign, AlteredTrustedCommentIsRefused) {
  const auto text = *decode_base64(key.sign(file, false, "timestamp:1 file:update.deb"));
  auto altered = text;
  const auto at = altered.find("file:update.deb");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 15 characters long, so the layout of the signature file stays intact and only
  // the comment's wording changes.
  altered.replace(at, 15, "file:other.deb!");
  const auto verified = check(base64(altered), file);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().text,
            "the update signature's trusted comment does not match its signature");
  // The unaltered text passes after the same re-encoding, which pins the refusal above on the
  // comment.
  EXPECT_TRUE(check(base64(text), file).ok());
}

TEST_F(Minisign, MalformedKeysAndSignaturesAreRefused) {
  EXPECT_EQ(PublicKey::from_setting("").error().text,
            "invalid public key: no public key is configured");
  EXPECT_FALSE(PublicKey::from_setting("not base64!").ok());
  EXPECT_FALSE(PublicKey::from_setting(base64("untrusted comment: x\nAAAA\n")).ok());
  EXPECT_FALSE(Signature::from_base64("%%%%").ok());
  EXPECT_FALSE(Signature::from_base64(base64("just text")).ok());
  // A signature file cut after its signature line has no trusted comment to check.
  const auto text = *decode_base64(key.sign(file));
  const auto cut = text.substr(0, text.find("trusted comment:"));
  EXPECT_EQ(Signature::from_base64(base64(cut)).error().text,
            "invalid signature: expected a minisign signature file");
}

TEST(Base64, DecodesWithAndWithoutPadding) {
  EXPECT_EQ(*decode_base64("aGk="), "hi");
  // Three bytes fill a group, so no padding is due here. Below, surrounding whitespace is skipped,
  // but "aGk" with its `=` left off is refused.
  EXPECT_EQ(*decode_base64("aGlh"), "hia");
  EXPECT_EQ(*decode_base64("aA=="), "h");
  EXPECT_EQ(*decode_base64(" aGk=\n"), "hi");
  EXPECT_FALSE(decode_base64("aGk").ok());
}

}  // namespace
}  // namespace skiffly::updater
