// Puts back together the data-channel messages that GStreamer's SCTP decoder hands over in
// pieces. Its SCTP stack (usrsctp) delivers a message that is still arriving once 64 KiB of it
// are in (its partial delivery point) and may cut what it delivers anywhere; the decoder passes
// each piece on as a message of its own, dropping the end-of-record flag that would tell them
// apart, and a short message can even come out between two pieces of the long one before it.
// Nothing in the elements moves that point, so the assembler keeps the messages as they enter
// the decoder (DATA chunks: stream, sequence number, begin and end flags, payload), and hands
// each ordered message over whole, from those bytes, once the stack has delivered as many
// bytes on its stream as it and the messages before it hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/json.hpp"

namespace skiffly::rtc::detail {

class MessageAssembler {
 public:
  // One SCTP packet as the decoder receives it; any thread.
  void observe_packet(const std::uint8_t* data, std::size_t size);
  struct Whole {
    bool text;
    Bytes bytes;
  };
  // One piece the decoder handed over on `stream` (`text` for a string message's); any
  // thread. The messages it completes, in order: none while the one under way is incomplete.
  std::vector<Whole> take(std::uint16_t stream, bool text, std::span<const std::uint8_t> piece);

 private:
  struct Fragment {
    std::uint16_t stream;
    std::uint16_t sequence;
    std::uint32_t protocol;
    bool begins;
    bool ends;
    bool ordered;
    Bytes data;
  };
  // An ordered message as it came over the wire.
  struct Message {
    std::uint32_t protocol;
    Bytes bytes;
  };
  struct Stream {
    // Complete on the wire, by sequence number, not yet handed over whole.
    std::map<std::uint16_t, Message> complete;
    // The sequence number of the next message to hand over.
    std::uint16_t next = 0;
    // What the stack delivered of the messages from `next` on: bytes, and empty messages.
    std::size_t delivered = 0;
    std::size_t empties = 0;
  };

  void add_fragment(std::uint32_t tsn, Fragment fragment);
  // The message `tsn` belongs to, if all its fragments are in: recorded, its fragments dropped.
  void complete_message_at(std::uint32_t tsn);
  // Whether some fragment of this message is in but not all of them.
  bool arriving(std::uint16_t stream, std::uint16_t sequence) const;
  // Steps past the messages the data channel never sees (its open handshake).
  void skip_control_messages(Stream& stream);
  void forget_old();

  std::mutex mutex_;
  std::map<std::uint32_t, Fragment> fragments_;
  std::set<std::uint32_t> seen_;
  std::deque<std::uint32_t> seen_order_;
  std::map<std::uint16_t, Stream> streams_;
};

}  // namespace skiffly::rtc::detail
