#include "rtc/detail/message_assembler.hpp"

#include <utility>

#include "core/log.hpp"

namespace skiffly::rtc::detail {
namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChunkHeader = 4;
constexpr std::size_t kDataHeader = 16;
constexpr std::uint8_t kDataChunk = 0;
constexpr std::uint8_t kUnordered = 0x04;
constexpr std::uint8_t kBegins = 0x02;
constexpr std::uint8_t kEnds = 0x01;
// Payload protocols of data channels: the open handshake, and the empty messages (which
// carry one byte on the wire and none to the channel).
constexpr std::uint32_t kControlProtocol = 50;
constexpr std::uint32_t kStringProtocol = 51;
constexpr std::uint32_t kEmptyStringProtocol = 56;
constexpr std::uint32_t kEmptyBinaryProtocol = 57;
// Fragments remembered, to tell a retransmission from new data: a retransmission is never
// older than the receive window (1 MiB, under a thousand fragments), so 16 times that is ample.
constexpr std::size_t kRemembered = 16384;

std::uint16_t read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::uint32_t read32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 |
         at[3];
}

// Whether sequence number `a` comes before `b`, across the wrap.
bool before(std::uint16_t a, std::uint16_t b) {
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
    if (length < kChunkHeader || at + length > size) return;
    if (type == kDataChunk && length > kDataHeader) {
      const std::uint8_t* chunk = data + at;
      add_fragment(read32(chunk + 4),
                   Fragment{read16(chunk + 8), read16(chunk + 10), read32(chunk + 12),
                            (flags & kBegins) != 0, (flags & kEnds) != 0, (flags & kUnordered) == 0,
                            Bytes(chunk + kDataHeader, chunk + length)});
    }
    at += (length + 3) & ~std::size_t(3);
  }
}

void MessageAssembler::add_fragment(std::uint32_t tsn, Fragment fragment) {
  if (!seen_.insert(tsn).second) return;  // a retransmission
  seen_order_.push_back(tsn);
  fragments_.emplace(tsn, std::move(fragment));
  complete_message_at(tsn);
  forget_old();
}

void MessageAssembler::complete_message_at(std::uint32_t tsn) {
  // The fragments of one message carry consecutive TSNs.
  std::uint32_t first = tsn;
  for (auto f = fragments_.find(first); !f->second.begins;) {
    f = fragments_.find(first - 1);
    if (f == fragments_.end()) return;
    --first;
  }
  std::uint32_t last = tsn;
  for (std::uint32_t t = first;; ++t) {
    auto f = fragments_.find(t);
    if (f == fragments_.end()) return;
    if (f->second.ends) {
      last = t;
      break;
    }
  }
  const Fragment& head = fragments_.at(first);
  const std::uint16_t id = head.stream;
  const std::uint16_t sequence = head.sequence;
  const bool ordered = head.ordered;
  Message message{head.protocol, {}};
  for (std::uint32_t t = first;; ++t) {
    auto f = fragments_.find(t);
    message.bytes.insert(message.bytes.end(), f->second.data.begin(), f->second.data.end());
    fragments_.erase(f);
    if (t == last) break;
  }
  if (!ordered) return;
  Stream& stream = streams_[id];
  // An open handshake at sequence 0 on a stream in use: it starts over for a new channel.
  if (message.protocol == kControlProtocol && sequence == 0 && stream.next != 0) stream = Stream{};
  if (before(sequence, stream.next)) return;
  stream.complete[sequence] = std::move(message);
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
  for (auto m = stream.complete.find(stream.next);
       m != stream.complete.end() && m->second.protocol == kControlProtocol;
       m = stream.complete.find(stream.next)) {
    stream.complete.erase(m);
    ++stream.next;
  }
}

std::vector<MessageAssembler::Whole> MessageAssembler::take(std::uint16_t id, bool text,
                                                            std::span<const std::uint8_t> piece) {
  std::lock_guard lock(mutex_);
  Stream& stream = streams_[id];
  std::vector<Whole> out;
  skip_control_messages(stream);
  if (stream.complete.find(stream.next) == stream.complete.end() && !arriving(id, stream.next)) {
    // Not seen on the wire (unordered, or missed): handed over as the decoder gave it.
    log::warn("[rtc] a message on stream " + std::to_string(id) +
              " was not seen arriving; handed over as it came");
    out.push_back({text, Bytes(piece.begin(), piece.end())});
    return out;
  }
  // An empty message carries a byte on the wire and none to the channel.
  if (piece.empty()) {
    ++stream.empties;
  } else {
    stream.delivered += piece.size();
  }
  for (;;) {
    skip_control_messages(stream);
    auto head = stream.complete.find(stream.next);
    if (head == stream.complete.end()) break;
    Message& message = head->second;
    const bool empty =
        message.protocol == kEmptyStringProtocol || message.protocol == kEmptyBinaryProtocol;
    if (empty) {
      if (stream.empties == 0) break;
      --stream.empties;
      out.push_back({message.protocol == kEmptyStringProtocol, {}});
    } else {
      if (stream.delivered < message.bytes.size()) break;
      stream.delivered -= message.bytes.size();
      out.push_back({message.protocol == kStringProtocol, std::move(message.bytes)});
    }
    stream.complete.erase(head);
    ++stream.next;
  }
  return out;
}

void MessageAssembler::forget_old() {
  while (seen_order_.size() > kRemembered) {
    const std::uint32_t oldest = seen_order_.front();
    seen_order_.pop_front();
    seen_.erase(oldest);
    fragments_.erase(oldest);
  }
}

}  // namespace skiffly::rtc::detail
