// Puts back together the data-channel messages that GStreamer's SCTP decoder hands over in
// pieces. Its SCTP stack (usrsctp) delivers a message that is still arriving once 64 KiB of it
// are in (its partial delivery point), and the decoder passes each piece on as a message of its
// own, dropping the end-of-record flag that would tell them apart. Nothing in the elements
// moves that point, so the assembler reads the message boundaries off the SCTP packets as they
// enter the decoder (DATA chunks: stream, sequence number, begin and end flags, length) and
// joins the pieces of each ordered message until its length is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "framework/json.hpp"

namespace skiffly::rtc {

class MessageAssembler {
 public:
  // One SCTP packet as the decoder receives it; any thread.
  void observe_packet(const std::uint8_t* data, std::size_t size);
  // One piece the decoder handed over on `stream`; any thread. The whole message once its last
  // piece is in, nothing while it is incomplete.
  std::optional<Bytes> take(std::uint16_t stream, Bytes piece);

 private:
  struct Fragment {
    std::uint16_t stream;
    std::uint16_t sequence;
    std::uint32_t protocol;
    std::uint32_t length;
    bool begins;
    bool ends;
    bool ordered;
  };
  // What an ordered message on the wire came to.
  struct Message {
    std::uint32_t protocol;
    std::size_t length;
  };
  struct Stream {
    // Complete on the wire, by sequence number, not yet handed over whole.
    std::map<std::uint16_t, Message> complete;
    // The sequence number of the next message to hand over.
    std::uint16_t next = 0;
    Bytes gathered;
  };

  void add_fragment(std::uint32_t tsn, const Fragment& fragment);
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

}  // namespace skiffly::rtc
