// What the data channels of one peer connection share of the SCTP transport under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "rtc/detail/message_assembler.hpp"
#include "rtc/message_size.hpp"

namespace skiffly::rtc::detail {

struct ChannelTransport {
  // The largest message the peer takes: the default until its description is set.
  std::atomic<std::uint64_t> send_limit{kDefaultMaxMessageSize};
  // Fed by the SCTP decoder's input; joins the pieces it hands the channels.
  MessageAssembler incoming;
  // Monotonic time (µs) of the last message handed to the SCTP transport; 0 before any.
  std::atomic<std::int64_t> last_sent{0};
};

using SharedTransport = std::shared_ptr<ChannelTransport>;

}  // namespace skiffly::rtc::detail
