#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "rtc/message_assembler.hpp"

namespace skiffly::rtc {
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
  EXPECT_FALSE(assembler.take(1, Bytes(3000, 1)));
  observe(assembler, {whole[3]});
  observe(assembler, {whole[4]});
  const auto joined = assembler.take(1, Bytes(2000, 2));
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->size(), 5000u);
  EXPECT_EQ((*joined)[2999], 1);
  EXPECT_EQ((*joined)[3000], 2);
  // The next message, whole in one piece, passes at once.
  observe(assembler, message(7, 2, 2));
  EXPECT_EQ(assembler.take(1, Bytes(2000, 3)), Bytes(2000, 3));
}

TEST(MessageAssembler, RetransmittedAndReorderedFragmentsCountOnce) {
  MessageAssembler assembler;
  const auto whole = message(100, 0, 4);
  observe(assembler, {whole[0], whole[2]});
  observe(assembler, {whole[0]});  // retransmitted
  observe(assembler, {whole[3]});
  EXPECT_FALSE(assembler.take(1, Bytes(1000)));
  observe(assembler, {whole[1], whole[2]});
  const auto joined = assembler.take(1, Bytes(3000));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->size(), 4000u);
}

TEST(MessageAssembler, StreamsKeepTheirOwnOrderAndEmptyMessagesPass) {
  MessageAssembler assembler;
  observe(assembler, {message(10, 0, 2, 1)[0], message(20, 0, 1, 3)[0]});
  // Stream 3's message is whole while stream 1's is still arriving.
  EXPECT_FALSE(assembler.take(1, Bytes(1000)));
  EXPECT_EQ(assembler.take(3, Bytes(1000))->size(), 1000u);
  observe(assembler, {message(10, 0, 2, 1)[1], {21, 3, 1, kEmptyBinary, 1, true, true}});
  EXPECT_EQ(assembler.take(1, Bytes(1000))->size(), 2000u);
  EXPECT_EQ(assembler.take(3, Bytes{}), Bytes{});
}

TEST(MessageAssembler, WhatWasNotSeenArrivingIsHandedOverAsItCame) {
  MessageAssembler assembler;
  // Unordered messages carry no usable sequence: their pieces pass as they are.
  observe(assembler, {{5, 2, 0, kBinary, 1000, true, true, true}});
  EXPECT_EQ(assembler.take(2, Bytes(1000, 7)), Bytes(1000, 7));
  EXPECT_EQ(assembler.take(4, Bytes(10, 8)), Bytes(10, 8));
}

TEST(MessageAssembler, ANewChannelOnAStreamInUseStartsItsCountOver) {
  MessageAssembler assembler;
  observe(assembler, {{1, 1, 0, kControl, 20, true, true}});
  observe(assembler, message(2, 1, 1));
  EXPECT_TRUE(assembler.take(1, Bytes(1000)));
  // The channel closed and the stream was reset; a new channel opens on it.
  observe(assembler, {{3, 1, 0, kControl, 20, true, true}});
  observe(assembler, message(4, 1, 2));
  EXPECT_EQ(assembler.take(1, Bytes(2000))->size(), 2000u);
}

TEST(MessageAssembler, MalformedPacketsAreIgnored) {
  MessageAssembler assembler;
  Bytes truncated = packet(message(1, 0, 1));
  truncated.resize(truncated.size() - 600);
  assembler.observe_packet(truncated.data(), truncated.size());
  assembler.observe_packet(truncated.data(), 5);
  EXPECT_EQ(assembler.take(1, Bytes(10)), Bytes(10));
}

}  // namespace
}  // namespace skiffly::rtc
