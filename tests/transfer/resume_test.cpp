// A file asked for from an offset, as a recipient that holds the bytes before it resumes: the
// packets the host's file stream makes for it on each kind of channel, read back by the test's
// recipient, and the offsets a request may carry.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "receiver.hpp"
#include "transfer/file_stream.hpp"
#include "transfer/stream_params.hpp"

namespace skiffly::transfer {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::page_packet_sizes;
using testing::Receiver;
using testing::sha256_hex;
using testing::write_file;

constexpr std::uint64_t kChunk = 16384;
// A relay unit is 31 × 16384 = 507904 bytes, the figure behind the relay offsets in the table and
// the `507904.0` used further down.
constexpr std::uint64_t kRelayUnit = 31 * kChunk;

// Gives each test a fresh random key and an empty scratch directory. The tests pass the same key
// to the sealing side and the opening side, which is why packets made by a `FileStream` can be
// read back here.
class ResumedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes key_bytes(kKeyBytes);
    RAND_bytes(key_bytes.data(), static_cast<int>(key_bytes.size()));
    key = std::move(ShareKey::take(key_bytes).value());
    // The process id keeps test processes that run at the same time out of each other's files.
    // Tests within one process reuse the name, so each relies on the previous `TearDown` having
    // removed the directory.
    dir = fs::temp_directory_path() / ("skiffly-resume-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }

  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<const ShareKey> key;
  fs::path dir;
};

// One resume request and where its stream must begin. `start` is `offset` rounded down to a
// multiple of the channel's unit, and `first_index` is `start` divided by that unit, so the two
// have to be changed together.
struct Case {
  const char* what;
  ChannelKind kind;
  std::uint64_t size;
  std::uint64_t offset;  // asked for
  std::uint64_t start;   // where the packets start
  std::uint64_t first_index;
};

// Data channel: 3 chunks and 100 bytes, or exactly 3 chunks. Relay: 2 relay packets and
// 100000 bytes, exactly 2, or one packet a chunk short of 32 chunks (the relay's last packet
// runs past one unit).
constexpr std::uint64_t kDataSize = 3 * kChunk + 100;
constexpr std::uint64_t kRelaySize = 2 * kRelayUnit + 100000;
// For example, 40000 on a data channel is 2 whole chunks and 7232 bytes, so the stream starts at
// 32768 with index 2. On the relay 700000 is 1 unit and 192096 bytes, giving 507904 and index 1.
// An offset equal to the size is valid: with a partial last unit that unit is sent again, and with
// whole units the start is the size itself.
const Case kCases[] = {
    {"from the start", ChannelKind::data_channel, kDataSize, 0, 0, 0},
    {"within the first unit", ChannelKind::data_channel, kDataSize, 1000, 0, 0},
    {"at one unit", ChannelKind::data_channel, kDataSize, kChunk, kChunk, 1},
    {"between units past the first", ChannelKind::data_channel, kDataSize, 40000, 2 * kChunk, 2},
    {"within the last, partial unit", ChannelKind::data_channel, kDataSize, 3 * kChunk + 50,
     3 * kChunk, 3},
    {"at the end", ChannelKind::data_channel, kDataSize, kDataSize, 3 * kChunk, 3},
    {"at the end of whole units", ChannelKind::data_channel, 3 * kChunk, 3 * kChunk, 3 * kChunk, 3},
    {"between whole units", ChannelKind::data_channel, 3 * kChunk, 20000, kChunk, 1},
    {"from the start", ChannelKind::relay, kRelaySize, 0, 0, 0},
    {"within the first unit", ChannelKind::relay, kRelaySize, 300000, 0, 0},
    {"at one unit", ChannelKind::relay, kRelaySize, kRelayUnit, kRelayUnit, 1},
    {"between units past the first", ChannelKind::relay, kRelaySize, 700000, kRelayUnit, 1},
    {"within the last, partial unit", ChannelKind::relay, kRelaySize, 2 * kRelayUnit + 99999,
     2 * kRelayUnit, 2},
    {"at the end", ChannelKind::relay, kRelaySize, kRelaySize, 2 * kRelayUnit, 2},
    {"at the end of whole units", ChannelKind::relay, 2 * kRelayUnit, 2 * kRelayUnit,
     2 * kRelayUnit, 2},
    {"between whole units", ChannelKind::relay, 2 * kRelayUnit, kRelayUnit + 1, kRelayUnit, 1},
    {"within a last packet longer than a unit", ChannelKind::relay, 32 * kChunk - 1, 510000,
     kRelayUnit, 1},
};

// Runs each case from opening the file to hashing what the recipient decrypted. A failed ASSERT
// returns from the whole test and skips the remaining cases, while a failed EXPECT lets them go
// on.
TEST_F(ResumedFile, starts_at_the_unit_that_holds_the_offset_and_says_so_in_its_record) {
  unsigned seed = 1;
  for (const Case& c : kCases) {
    const bool relay = c.kind == ChannelKind::relay;
    SCOPED_TRACE(std::string(relay ? "relay, " : "data channel, ") + c.what + ": size " +
                 std::to_string(c.size) + ", offset " + std::to_string(c.offset));
    // The seed changes with each case, since the cases overwrite the same `file.bin` and bytes
    // left from an earlier one should not pass for the current ones.
    const Bytes bytes = file_bytes(c.size, seed++);
    const fs::path path = write_file(dir, "file.bin", bytes);
    const FileInfo info{"a/file.bin", "file.bin", c.size, ""};
    auto source = FileStream::open(path.string(), info, c.kind,
                                   std::move(Sealer::create(key).value()), 0, c.offset);
    ASSERT_TRUE(source.ok()) << source.error().text;
    // The start is known as soon as the stream is open, before the first `next()`.
    EXPECT_EQ((*source)->start(), c.start);

    Receiver receiver(key, c.kind);
    std::uint64_t file_bytes_counted = 0;
    // The batch marked `last` can carry envelopes of its own, so they are handed to the receiver
    // and counted before the loop ends.
    for (;;) {
      Result<Batch> batch = (*source)->next();
      ASSERT_TRUE(batch.ok()) << batch.error().text;
      for (const Bytes& envelope : batch->envelopes) receiver.take(envelope);
      file_bytes_counted += batch->file_bytes;
      if (batch->last) break;
    }

    ASSERT_EQ(receiver.files().size(), 1U);
    const auto& got = receiver.files().front();
    std::string record = "{\"relativePath\":\"a/file.bin\",\"name\":\"file.bin\",\"size\":" +
                         std::to_string(c.size) + ",\"type\":\"\"";
    // The record names the rounded start, not the offset asked for: a request for 40000 yields
    // `"offset":32768`. A request for 1000 starts at 0 and the key is left out, so the record is
    // the same as for a whole file. The text is compared raw, which also fixes the order of the
    // keys.
    if (c.start > 0) record += ",\"offset\":" + std::to_string(c.start);
    record += "}";
    EXPECT_EQ(receiver.raw_records().front(), record);
    EXPECT_EQ(got.record.contains("offset"), c.start > 0);
    // Has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(got.first_index.has_value()) << "no data packet";
    EXPECT_EQ(*got.first_index, c.first_index);
    EXPECT_TRUE(got.indices_in_order);
    EXPECT_EQ(got.failures, 0);
    // Cut from the start as the page's sender cuts a file of the bytes that are left.
    EXPECT_EQ(got.packet_sizes, page_packet_sizes(c.kind, c.size - c.start));
    // The size in the record stays that of the whole file, while the bytes sent are only the tail.
    // With size 49252 and start 32768 that is 16484 bytes, and the receiver's count and the sum
    // over the batches must both agree.
    EXPECT_EQ(got.bytes, c.size - c.start);
    EXPECT_EQ(file_bytes_counted, c.size - c.start);
    // The hash covers the file from `start`, not from the requested offset, so the recipient gets
    // again the bytes between the two.
    EXPECT_EQ(got.sha256(),
              sha256_hex(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(c.start), bytes.end())));
  }
}

// With nothing left to send, the stream still makes a data packet, and a single `next()` returns
// everything: the record first, then the packet.
TEST_F(ResumedFile, a_stream_at_the_end_of_whole_units_is_its_record_and_one_empty_packet) {
  for (const ChannelKind kind : {ChannelKind::data_channel, ChannelKind::relay}) {
    const std::uint64_t size = 2 * (kind == ChannelKind::relay ? kRelayUnit : kChunk);
    SCOPED_TRACE("size " + std::to_string(size));
    const fs::path path = write_file(dir, "whole.bin", file_bytes(size, 7));
    auto source = FileStream::open(path.string(), {"whole.bin", "whole.bin", size, ""}, kind,
                                   std::move(Sealer::create(key).value()), 0, size);
    ASSERT_TRUE(source.ok()) << source.error().text;
    Result<Batch> batch = (*source)->next();
    ASSERT_TRUE(batch.ok()) << batch.error().text;
    EXPECT_TRUE(batch->last);
    EXPECT_EQ(batch->file_bytes, 0U);
    ASSERT_EQ(batch->envelopes.size(), 2U);
    Bytes data = std::move(open_envelope(*key, batch->envelopes[1]).value());
    // Both sizes are two units of their channel, with indices 0 and 1, so the empty packet takes
    // index 2. Comparing with the header alone shows that no file bytes follow it.
    const auto header = file_data_header(2);
    EXPECT_EQ(data, Bytes(header.begin(), header.end()))
        << "the empty packet is numbered after the file's last unit";
  }
}

// Builds the arguments of a `transfer.stream` request. A discarded value stands for a missing key,
// which is distinct from `Json(nullptr)`: that one is stored as an explicit null.
Args stream_args(Json offset) {
  Json args{{"stream", 1}, {"handle", "h1"}, {"channel", 3}};
  if (!offset.is_discarded()) args["offset"] = std::move(offset);
  return Args("transfer.stream", std::move(args));
}

TEST_F(ResumedFile, a_request_may_leave_the_offset_out_or_give_any_whole_number_of_bytes) {
  struct Offset {
    Json given;  // discarded: left out
    std::uint64_t decoded;
  };
  // A missing key and a null both decode to 0. A number written as floating point is accepted when
  // it is whole, and 1e17 is exactly representable as a double, so the expected integer has no
  // rounding in it.
  const Offset cases[] = {
      {Json(Json::value_t::discarded), 0},
      {Json(nullptr), 0},
      {Json(0), 0},
      {Json(16385), 16385},
      {Json(std::uint64_t{1} << 60), std::uint64_t{1} << 60},
      {Json(507904.0), 507904},
      {Json(1e17), 100000000000000000},
  };
  for (const Offset& c : cases) {
    SCOPED_TRACE(c.given.dump());
    Result<StreamParams> params = StreamParams::decode(stream_args(c.given));
    ASSERT_TRUE(params.ok()) << params.error().text;
    EXPECT_EQ(params->offset, c.decoded);
    EXPECT_EQ(params->stream, 1);
    // `std::get` throws if `to` holds another alternative, so this also checks that a numeric
    // `channel` is kept as an integer.
    EXPECT_EQ(std::get<std::int64_t>(params->to), 3);
  }
}

// Unlike `offset`, which falls back to 0, an absent `upTo` stays an empty optional, so it can be
// told apart from a limit of 0.
TEST_F(ResumedFile, a_request_may_give_the_byte_the_stream_may_go_up_to_or_leave_it_out) {
  const std::string invalid = "invalid args `upTo` for command `transfer.stream`: ";
  struct UpTo {
    Json given;  // discarded: left out
    std::optional<std::uint64_t> decoded;
    std::string refused;
  };
  const UpTo cases[] = {
      {Json(Json::value_t::discarded), std::nullopt, ""},
      {Json(33554432), 33554432, ""},
      {Json(3e9), 3000000000, ""},
      {Json(-1), std::nullopt,
       invalid + "invalid value: `-1`, expected a whole number of bytes, 0 or more"},
      {Json("1"), std::nullopt, invalid + "invalid type: string, expected a whole number of bytes"},
  };
  for (const UpTo& c : cases) {
    SCOPED_TRACE(c.given.dump());
    Json args{{"stream", 1}, {"handle", "h1"}, {"channel", 3}};
    if (!c.given.is_discarded()) args["upTo"] = c.given;
    Result<StreamParams> params = StreamParams::decode(Args("transfer.stream", std::move(args)));
    // An empty `refused` marks a case that must decode. The others stop here, since a failed
    // result has no `up_to` to compare.
    if (!c.refused.empty()) {
      ASSERT_FALSE(params.ok());
      EXPECT_EQ(params.error().text, c.refused);
      continue;
    }
    ASSERT_TRUE(params.ok()) << params.error().text;
    EXPECT_EQ(params->up_to, c.decoded);
  }
}

TEST_F(ResumedFile, an_offset_that_is_no_byte_of_the_file_fails_the_request_saying_why) {
  const fs::path path = write_file(dir, "small.bin", file_bytes(1000, 3));
  const std::string invalid = "invalid args `offset` for command `transfer.stream`: ";
  struct Refused {
    Json given;
    std::string text;
  };
  // The first five texts name the argument and the command, as decoding does. The last two name
  // the file and its size, which the request does not hold. 2^63 is one more than a signed 64-bit
  // integer can hold, so its text also shows that the offset stays unsigned all the way to the
  // message.
  const Refused cases[] = {
      {Json(-1), invalid + "invalid value: `-1`, expected a whole number of bytes, 0 or more"},
      {Json(1.5), invalid + "invalid value: `1.5`, expected a whole number of bytes, 0 or more"},
      {Json(-16384.0),
       invalid + "invalid value: `-16384.0`, expected a whole number of bytes, 0 or more"},
      {Json("16384"), invalid + "invalid type: string, expected a whole number of bytes"},
      {Json(true), invalid + "invalid type: boolean, expected a whole number of bytes"},
      {Json(1001), "offset 1001 is past the end of small.bin (1000 bytes)"},
      {Json(std::uint64_t{1} << 63),
       "offset 9223372036854775808 is past the end of small.bin (1000 bytes)"},
  };
  // The refusal must read the same on both channel kinds, though their units differ.
  for (const ChannelKind kind : {ChannelKind::data_channel, ChannelKind::relay}) {
    for (const Refused& c : cases) {
      SCOPED_TRACE(c.given.dump());
      // Decoded as the command decodes it, then opened where the file's size is known.
      Result<StreamParams> params = StreamParams::decode(stream_args(c.given));
      std::string text;
      // Takes the text from whichever step refuses first. An offset that passes both fails the
      // ASSERT below, so no case can slip through without an error.
      if (!params) {
        text = params.error().text;
      } else {
        auto source = FileStream::open(path.string(), {"small.bin", "small.bin", 1000, ""}, kind,
                                       std::move(Sealer::create(key).value()), 0, params->offset);
        ASSERT_FALSE(source.ok()) << "offset " << params->offset << " was taken";
        text = source.error().text;
      }
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace
}  // namespace skiffly::transfer
