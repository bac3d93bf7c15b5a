// What the data channels of one peer connection share of the SCTP transport under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "rtc/message_assembler.hpp"
#include "rtc/message_size.hpp"

namespace skiffly::rtc {

struct ChannelTransport {
  // The largest message the peer takes: the default until its description is set.
  std::atomic<std::uint64_t> send_limit{kDefaultMaxMessageSize};
  // Fed by the SCTP decoder's input; joins the pieces it hands the channels.
  MessageAssembler incoming;
};

using SharedTransport = std::shared_ptr<ChannelTransport>;

}  // namespace skiffly::rtc
