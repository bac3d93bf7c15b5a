/*
 * Two flows meet here under one mutex. observe_packet() reads DATA chunks off raw SCTP packets and
 * keeps them as fragments by TSN; once a message's run is whole, it shrinks to a record of
 * protocol and length in its stream. take() gathers the decoder's pieces and compares them with
 * the record at the stream's next sequence number. A packet therefore has to be observed before
 * its pieces are taken, or take() finds no trace of the message and passes the piece on unjoined.
 */
#include "rtc/message_assembler.hpp"

#include <utility>

#include "framework/log.hpp"

namespace skiffly::rtc {
namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChunkHeader = 4;
// Includes the 4 bytes of the chunk header. The TSN follows at 4, the stream at 8, the sequence
// number at 10, the protocol at 12 and the payload at 16.
constexpr std::size_t kDataHeader = 16;
constexpr std::uint8_t kDataChunk = 0;
constexpr std::uint8_t kUnordered = 0x04;
constexpr std::uint8_t kBegins = 0x02;
constexpr std::uint8_t kEnds = 0x01;
// Payload protocols of data channels: the open handshake, and the empty messages (which
// carry one byte on the wire and none to the channel).
constexpr std::uint32_t kControlProtocol = 50;
constexpr std::uint32_t kEmptyStringProtocol = 56;
constexpr std::uint32_t kEmptyBinaryProtocol = 57;
// Fragments remembered (to tell a retransmission from new data): far more than the receive
// window holds.
constexpr std::size_t kRemembered = 65536;

std::uint16_t read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::uint32_t read32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 |
         at[3];
}

// Whether sequence number `a` comes before `b`, across the wrap.
bool before(std::uint16_t a, std::uint16_t b) {
  // For 65535 and 0 the difference is 65535, which is -1 as a signed 16-bit number, so 65535 comes
  // before 0; the other way round it is 1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0;
}

}  // namespace

void MessageAssembler::observe_packet(const std::uint8_t* data, std::size_t size) {
  if (size < kCommonHeader) return;
  std::lock_guard lock(mutex_);
  std::size_t at = kCommonHeader;
  while (at + kChunkHeader <= size) {
    const std::uint8_t type = data[at];
    const std::uint8_t flags = data[at + 1];
    const std::size_t length = read16(data + at + 2);
    // A length of 0 would leave `at` in place and loop forever, and one past the end would read
    // outside the packet. Chunks already taken in are kept.
    if (length < kChunkHeader || at + length > size) return;
    if (type == kDataChunk && length > kDataHeader) {
      const std::uint8_t* chunk = data + at;
      const Fragment fragment{
          read16(chunk + 8),        read16(chunk + 10),
          read32(chunk + 12),       static_cast<std::uint32_t>(length - kDataHeader),
          (flags & kBegins) != 0,   (flags & kEnds) != 0,
          (flags & kUnordered) == 0};
      add_fragment(read32(chunk + 4), fragment);
    }
    // Chunks are padded to 4 bytes and the length leaves the padding out: 17 moves on by 20.
    at += (length + 3) & ~std::size_t(3);
  }
}

void MessageAssembler::add_fragment(std::uint32_t tsn, const Fragment& fragment) {
  // fragments_ can't answer this, since a completed message's fragments are erased from it; seen_
  // keeps their TSNs longer.
  if (!seen_.insert(tsn).second) return;  // a retransmission
  seen_order_.push_back(tsn);
  fragments_.emplace(tsn, fragment);
  complete_message_at(tsn);
  forget_old();
}

// Runs for each new fragment, so whichever fills the last gap completes the message. If 7 begins
// and 9 ends it and they arrive as 7, 9, 8, the first two stop at a gap; 8 walks back to 7, then
// forward to 9. `tsn` must already be in fragments_.
void MessageAssembler::complete_message_at(std::uint32_t tsn) {
  // The fragments of one message carry consecutive TSNs.
  std::uint32_t first = tsn;
  for (auto f = fragments_.find(first); !f->second.begins;) {
    f = fragments_.find(first - 1);
    if (f == fragments_.end()) return;
    --first;
  }
  std::uint32_t last = tsn;
  std::size_t length = 0;
  for (std::uint32_t t = first;; ++t) {
    auto f = fragments_.find(t);
    if (f == fragments_.end()) return;
    length += f->second.length;
    if (f->second.ends) {
      last = t;
      break;
    }
  }
  // A copy, as the loop below erases the entry.
  const Fragment head = fragments_.at(first);
  const bool control_at_start = head.protocol == kControlProtocol && head.sequence == 0;
  for (std::uint32_t t = first;; ++t) {
    fragments_.erase(t);
    // Tested for equality after the erase, so a run that wraps from the highest TSN to 0 is
    // dropped whole.
    if (t == last) break;
  }
  if (!head.ordered) return;
  Stream& stream = streams_[head.stream];
  // An open handshake at sequence 0 on a stream in use: it starts over for a new channel.
  if (control_at_start && stream.next != 0) stream = Stream{};
  // take() has already passed this number; a record left here could be mistaken for a later
  // message once the numbers wrap.
  if (before(head.sequence, stream.next)) return;
  stream.complete[head.sequence] = Message{head.protocol, length};
}

bool MessageAssembler::arriving(std::uint16_t stream, std::uint16_t sequence) const {
  for (const auto& [tsn, fragment] : fragments_) {
    if (fragment.stream == stream && fragment.sequence == sequence && fragment.ordered) {
      return true;
    }
  }
  return false;
}

void MessageAssembler::skip_control_messages(Stream& stream) {
  // With the open handshake at 0 and the first data at 1, `next` goes from 0 to 1 and stops there.
  for (auto m = stream.complete.find(stream.next);
       m != stream.complete.end() && m->second.protocol == kControlProtocol;
       m = stream.complete.find(stream.next)) {
    stream.complete.erase(m);
    ++stream.next;
  }
}

std::optional<Bytes> MessageAssembler::take(std::uint16_t id, Bytes piece) {
  std::lock_guard lock(mutex_);
  Stream& stream = streams_[id];
  // Must come before the lookup, or the first data piece would be measured against the handshake's
  // length.
  skip_control_messages(stream);
  if (stream.gathered.empty()) {
    stream.gathered = std::move(piece);
  } else {
    stream.gathered.insert(stream.gathered.end(), piece.begin(), piece.end());
  }
  auto message = stream.complete.find(stream.next);
  if (message == stream.complete.end()) {
    if (arriving(id, stream.next)) return std::nullopt;  // more pieces to come
    // Not seen on the wire (unordered, or missed): handed over as the decoder gave it.
    log::warn("[rtc] a message on stream " + std::to_string(id) +
              " was not seen arriving; handed over as it came");
    // `next` stays as it is, since no recorded message was used up.
    return std::exchange(stream.gathered, {});
  }
  const std::uint32_t protocol = message->second.protocol;
  const bool empty = protocol == kEmptyStringProtocol || protocol == kEmptyBinaryProtocol;
  // An empty message was recorded with its one wire byte; waiting for that byte would hold it back
  // forever.
  const std::size_t expected = empty ? 0 : message->second.length;
  // A message of 100000 bytes handed over as 65536 and 34464 returns nothing the first time and
  // all of it the second.
  if (stream.gathered.size() < expected) return std::nullopt;
  if (stream.gathered.size() > expected) {
    log::warn("[rtc] pieces of " + std::to_string(stream.gathered.size()) +
              " bytes for a message of " + std::to_string(expected) + " on stream " +
              std::to_string(id));
  }
  stream.complete.erase(message);
  ++stream.next;
  return std::exchange(stream.gathered, {});
}

void MessageAssembler::forget_old() {
  while (seen_order_.size() > kRemembered) {
    const std::uint32_t oldest = seen_order_.front();
    seen_order_.pop_front();
    seen_.erase(oldest);
    // Also drops fragments whose message never became whole, which would otherwise pile up.
    fragments_.erase(oldest);
  }
}

}  // namespace skiffly::rtc
