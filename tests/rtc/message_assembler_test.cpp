#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "rtc/detail/message_assembler.hpp"

namespace skiffly::rtc::detail {
namespace {

constexpr std::uint32_t kBinary = 53;
constexpr std::uint32_t kControl = 50;
constexpr std::uint32_t kEmptyBinary = 57;

struct Chunk {
  std::uint32_t tsn;
  std::uint16_t stream;
  std::uint16_t sequence;
  std::uint32_t protocol;
  std::size_t length;
  bool begins;
  bool ends;
  bool unordered = false;
};

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// An SCTP packet carrying these DATA chunks, after a chunk of another kind.
Bytes packet(const std::vector<Chunk>& chunks) {
  // The common header, then a SACK's header and its 12 bytes.
  Bytes out{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const Chunk& c : chunks) {
    const std::uint8_t flags = (c.unordered ? 4 : 0) | (c.begins ? 2 : 0) | (c.ends ? 1 : 0);
    out.push_back(0);
    out.push_back(flags);
    put16(out, static_cast<std::uint16_t>(16 + c.length));
    put32(out, c.tsn);
    put16(out, c.stream);
    put16(out, c.sequence);
    put32(out, c.protocol);
    out.insert(out.end(), c.length, 0xab);
    while (out.size() % 4) out.push_back(0);
  }
  return out;
}

// One message of `fragments` fragments of 1000 bytes from `tsn` on.
std::vector<Chunk> message(std::uint32_t tsn, std::uint16_t sequence, int fragments,
                           std::uint16_t stream = 1) {
  std::vector<Chunk> out;
  for (int i = 0; i < fragments; ++i) {
    out.push_back({tsn + i, stream, sequence, kBinary, 1000, i == 0, i == fragments - 1});
  }
  return out;
}

// The sizes of the messages a binary piece completes.
std::vector<std::size_t> take(MessageAssembler& assembler, std::uint16_t stream, Bytes piece) {
  std::vector<std::size_t> sizes;
  for (const auto& whole : assembler.take(stream, false, piece)) {
    sizes.push_back(whole.bytes.size());
  }
  return sizes;
}

void observe(MessageAssembler& assembler, const std::vector<Chunk>& chunks) {
  const Bytes p = packet(chunks);
  assembler.observe_packet(p.data(), p.size());
}

TEST(MessageAssembler, PiecesOfAMessageAreJoinedOnceItsLastIsIn) {
  MessageAssembler assembler;
  observe(assembler, {{1, 1, 0, kControl, 20, true, true}});  // the open handshake
  const auto whole = message(2, 1, 5);
  // The stack hands over the first 3000 bytes while the rest is still arriving.
  for (int i = 0; i < 3; ++i) observe(assembler, {whole[i]});
  EXPECT_TRUE(assembler.take(1, false, Bytes(3000, 1)).empty());
  observe(assembler, {whole[3]});
  observe(assembler, {whole[4]});
  const auto joined = assembler.take(1, false, Bytes(2000, 2));
  ASSERT_EQ(joined.size(), 1u);
  // The bytes are the message's own, as they crossed the wire.
  EXPECT_EQ(joined[0].bytes, Bytes(5000, 0xab));
  EXPECT_FALSE(joined[0].text);
  // The next message, whole in one piece, passes at once.
  observe(assembler, message(7, 2, 2));
  EXPECT_EQ(take(assembler, 1, Bytes(2000, 3)), std::vector<std::size_t>{2000});
}

TEST(MessageAssembler, PiecesCutAnywhereOrOutOfOrderStillMakeWholeMessagesInOrder) {
  MessageAssembler assembler;
  // A long message and a short one behind it, both in; the stack hands over part of the long
  // one, then the short one, then the rest of the long one.
  observe(assembler, message(1, 0, 5));
  observe(assembler, message(6, 1, 1));
  EXPECT_TRUE(take(assembler, 1, Bytes(3000)).empty());
  EXPECT_TRUE(take(assembler, 1, Bytes(1000)).empty());
  EXPECT_EQ(take(assembler, 1, Bytes(2000)), (std::vector<std::size_t>{5000, 1000}));
  // A text message is handed over as text.
  observe(assembler, {{7, 1, 2, 51, 1000, true, true}});
  const auto text = assembler.take(1, true, Bytes(1000, 'a'));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_TRUE(text[0].text);
}

TEST(MessageAssembler, RetransmittedAndReorderedFragmentsCountOnce) {
  MessageAssembler assembler;
  const auto whole = message(100, 0, 4);
  observe(assembler, {whole[0], whole[2]});
  observe(assembler, {whole[0]});  // retransmitted
  observe(assembler, {whole[3]});
  EXPECT_TRUE(take(assembler, 1, Bytes(1000)).empty());
  observe(assembler, {whole[1], whole[2]});
  EXPECT_EQ(take(assembler, 1, Bytes(3000)), std::vector<std::size_t>{4000});
}

TEST(MessageAssembler, StreamsKeepTheirOwnOrderAndEmptyMessagesPass) {
  MessageAssembler assembler;
  observe(assembler, {message(10, 0, 2, 1)[0], message(20, 0, 1, 3)[0]});
  // Stream 3's message is whole while stream 1's is still arriving.
  EXPECT_TRUE(take(assembler, 1, Bytes(1000)).empty());
  EXPECT_EQ(take(assembler, 3, Bytes(1000)), std::vector<std::size_t>{1000});
  observe(assembler, {message(10, 0, 2, 1)[1], {21, 3, 1, kEmptyBinary, 1, true, true}});
  observe(assembler, message(22, 2, 1, 3));
  EXPECT_EQ(take(assembler, 1, Bytes(1000)), std::vector<std::size_t>{2000});
  EXPECT_EQ(take(assembler, 3, Bytes{}), std::vector<std::size_t>{0});
  EXPECT_EQ(take(assembler, 3, Bytes(1000)), std::vector<std::size_t>{1000});
}

TEST(MessageAssembler, WhatWasNotSeenArrivingIsHandedOverAsItCame) {
  MessageAssembler assembler;
  // Unordered messages carry no usable sequence: their pieces pass as they are.
  observe(assembler, {{5, 2, 0, kBinary, 1000, true, true, true}});
  EXPECT_EQ(take(assembler, 2, Bytes(1000, 7)), std::vector<std::size_t>{1000});
  EXPECT_EQ(take(assembler, 4, Bytes(10, 8)), std::vector<std::size_t>{10});
}

TEST(MessageAssembler, ANewChannelOnAStreamInUseStartsItsCountOver) {
  MessageAssembler assembler;
  observe(assembler, {{1, 1, 0, kControl, 20, true, true}});
  observe(assembler, message(2, 1, 1));
  EXPECT_EQ(take(assembler, 1, Bytes(1000)), std::vector<std::size_t>{1000});
  // The channel closed and the stream was reset; a new channel opens on it.
  observe(assembler, {{3, 1, 0, kControl, 20, true, true}});
  observe(assembler, message(4, 1, 2));
  EXPECT_EQ(take(assembler, 1, Bytes(2000)), std::vector<std::size_t>{2000});
}

TEST(MessageAssembler, MalformedPacketsAreIgnored) {
  MessageAssembler assembler;
  Bytes truncated = packet(message(1, 0, 1));
  truncated.resize(truncated.size() - 600);
  assembler.observe_packet(truncated.data(), truncated.size());
  assembler.observe_packet(truncated.data(), 5);
  EXPECT_EQ(take(assembler, 1, Bytes(10)), std::vector<std::size_t>{10});
}

}  // namespace
}  // namespace skiffly::rtc::detail
