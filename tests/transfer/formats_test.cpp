// The host's envelope and packets against the page's formats: what Web Crypto opens and what
// JSON.stringify writes.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <string>

#include "transfer/envelope.hpp"
#include "transfer/packets.hpp"

namespace skiffly::transfer {
namespace {

// Gives a new key on each call, so a second call serves as the wrong key.
std::shared_ptr<const ShareKey> random_key() {
  Bytes bytes(kKeyBytes);
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  return std::move(ShareKey::take(bytes).value());
}

TEST(Envelope, sealed_messages_open_with_the_key_and_carry_a_fresh_iv_each) {
  auto key = random_key();
  Sealer sealer = std::move(Sealer::create(key).value());
  const Bytes head{1, 2, 3};
  const Bytes body(1000, 7);
  Bytes first = std::move(sealer.seal(head, body).value());
  Bytes second = std::move(sealer.seal(head, body).value());
  // 3 + 1000 + 28 = 1031 bytes: sealing adds a fixed overhead and no padding.
  EXPECT_EQ(first.size(), head.size() + body.size() + kEnvelopeOverhead);
  EXPECT_NE(first, second) << "the same plaintext sealed twice must differ";
  Bytes plain = std::move(open_envelope(*key, first).value());
  // Head and body are sealed as one message and come back joined, with no mark of where one ended.
  // The receiver has to know the head's length.
  Bytes expected = head;
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(plain, expected);
}

TEST(Envelope, an_empty_message_is_28_bytes_and_a_changed_byte_or_other_key_fails) {
  auto key = random_key();
  Sealer sealer = std::move(Sealer::create(key).value());
  Bytes empty = std::move(sealer.seal({}, {}).value());
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_TRUE(open_envelope(*key, empty).ok());
  // The first and last byte of the envelope and the two on either side of byte 12; a single
  // flipped bit in any of them must make opening fail.
  for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{27}}) {
    // A new copy each time, so that exactly one byte differs from the sealed message.
    Bytes altered = empty;
    altered[at] ^= 1;
    EXPECT_FALSE(open_envelope(*key, altered).ok()) << "byte " << at;
  }
  EXPECT_FALSE(open_envelope(*random_key(), empty).ok());
  // One byte less than the smallest envelope has to come back as an error too.
  EXPECT_FALSE(open_envelope(*key, ByteView(empty.data(), 27)).ok());
}

TEST(Envelope, headroom_is_left_in_front_for_the_channel_header) {
  auto key = random_key();
  Sealer sealer = std::move(Sealer::create(key).value());
  // The result is 17 + 1 + 28 = 46 bytes. The headroom is no part of the envelope, so it has to be
  // skipped before opening, as the relay's recipient skips its 17-byte header.
  Bytes sealed = std::move(sealer.seal(Bytes{9}, {}, 17).value());
  ASSERT_EQ(sealed.size(), 17u + 1 + 28);
  EXPECT_EQ(open_envelope(*key, ByteView(sealed).subspan(17)).value(), Bytes{9});
}

TEST(ShareKey, only_32_bytes_make_a_key_and_the_bytes_handed_over_are_wiped) {
  Bytes short_key(31, 5);
  EXPECT_FALSE(ShareKey::take(short_key).ok());
  // A refused key is wiped as well, so a caller cannot try again with the same buffer.
  EXPECT_TRUE(short_key.empty());
  Bytes key(32, 5);
  auto taken = ShareKey::take(key);
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(key.empty());
  // The key holds its own copy, made before the caller's buffer was emptied.
  EXPECT_EQ((*taken)->data()[31], 5);
}

TEST(Packets, the_record_is_written_as_json_stringify_writes_it) {
  struct Case {
    std::string name;
    std::string json_text;  // what JSON.stringify gives for the name
  };
  const Case cases[] = {
      {"plain.txt", "\"plain.txt\""},
      {"quote\" back\\slash", "\"quote\\\" back\\\\slash\""},
      {"tab\tnl\ncr\rbs\bff\f", "\"tab\\tnl\\ncr\\rbs\\bff\\f\""},
      {std::string("nul\x01\x1f", 5) + "x", "\"nul\\u0001\\u001fx\""},
      {"del\x7f", "\"del\x7f\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "\"line\xe2\x80\xa8para\xe2\x80\xa9\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 /slash", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 /slash\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_text);
    const FileInfo info{"dir/" + c.name, c.name, 12345, "text/plain"};
    // Drops the name's opening quote and puts the folder in front: "plain.txt" becomes
    // "dir/plain.txt", with the closing quote kept.
    const std::string path_json = "\"dir/" + c.json_text.substr(1);
    // Compared as text, not as parsed JSON, so the order of the fields and the lack of spaces
    // count too.
    EXPECT_EQ(file_info_json(info), "{\"relativePath\":" + path_json + ",\"name\":" + c.json_text +
                                        ",\"size\":12345,\"type\":\"text/plain\"}");
  }
  const Bytes packet = new_file_packet({"a", "a", 0, ""});
  ASSERT_FALSE(packet.empty());
  // The type byte is 0 and the JSON runs from byte 1 to the end of the packet, with no length or
  // terminator.
  EXPECT_EQ(packet[0], 0);
  EXPECT_EQ(std::string(packet.begin() + 1, packet.end()),
            "{\"relativePath\":\"a\",\"name\":\"a\",\"size\":0,\"type\":\"\"}");
}

TEST(Packets, a_resumed_streams_record_names_its_offset_last_and_one_from_byte_0_none) {
  const FileInfo info{"a/b.bin", "b.bin", 1048577, ""};
  // The offset is written as given. Neither function is told the channel's kind, so the caller has
  // to round it to a packet's start first.
  EXPECT_EQ(file_info_json(info, 507904),
            "{\"relativePath\":\"a/b.bin\",\"name\":\"b.bin\",\"size\":1048577,\"type\":\"\","
            "\"offset\":507904}");
  EXPECT_EQ(file_info_json(info, 0),
            "{\"relativePath\":\"a/b.bin\",\"name\":\"b.bin\",\"size\":1048577,\"type\":\"\"}");
  EXPECT_EQ(file_info_json(info, 0), file_info_json(info));
  const Bytes packet = new_file_packet(info, 16384);
  ASSERT_FALSE(packet.empty());
  EXPECT_EQ(packet[0], 0);
  EXPECT_EQ(std::string(packet.begin() + 1, packet.end()), file_info_json(info, 16384));
}

TEST(Packets, a_resumed_stream_starts_at_the_channels_packet_unit_that_holds_the_offset) {
  struct Case {
    ChannelKind kind;
    std::uint64_t offset;
    std::uint64_t start;
  };
  // Offsets on and just beside a unit's edge. On a data channel 49151 is the last byte of chunk 2,
  // which starts at 32768. On the relay 524288 is 32 chunks, but a unit is 31, so it falls in the
  // second packet, at 507904.
  const Case cases[] = {
      {ChannelKind::data_channel, 0, 0},
      {ChannelKind::data_channel, 16383, 0},
      {ChannelKind::data_channel, 16384, 16384},
      {ChannelKind::data_channel, 49151, 32768},
      {ChannelKind::data_channel, 507904, 507904},
      {ChannelKind::relay, 0, 0},
      {ChannelKind::relay, 16384, 0},
      {ChannelKind::relay, 507903, 0},
      {ChannelKind::relay, 507904, 507904},
      {ChannelKind::relay, 524288, 507904},
      {ChannelKind::relay, 3 * 507904 + 1, 3 * 507904},
  };
  EXPECT_EQ(packet_unit(ChannelKind::data_channel), 16384U);
  EXPECT_EQ(packet_unit(ChannelKind::relay), 507904U);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) +
                 (c.kind == ChannelKind::relay ? " on the relay" : " on a data channel"));
    EXPECT_EQ(unit_start(c.kind, c.offset), c.start);
  }
}

TEST(Packets, the_data_header_is_type_1_and_the_index_big_endian) {
  // Nine bytes: the type, then the index in eight. The receiver rebuilds it by shifting in one
  // byte at a time from the left.
  const auto one = file_data_header(1);
  EXPECT_EQ(Bytes(one.begin(), one.end()), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Eight different bytes, so that a swapped or dropped one shows.
  const auto big = file_data_header(0x0102030405060708ull);
  EXPECT_EQ(Bytes(big.begin(), big.end()), (Bytes{1, 1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace skiffly::transfer
