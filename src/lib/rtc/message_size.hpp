// The largest data-channel message each end takes, as the SDP's `a=max-message-size` names
// it: the host advertises what it receives whole and sends up to what the peer advertised.
#pragma once

#include <cstdint>
#include <limits>

#include "rtc/rtc_types.hpp"

namespace skiffly::rtc {

// What the host advertises and receives whole: what the browsers offer.
constexpr std::uint64_t kLocalMaxMessageSize = 262144;
// What a peer that names no size takes.
constexpr std::uint64_t kDefaultMaxMessageSize = kMaxMessageSize;
// A peer's "0": it takes messages of any size.
constexpr std::uint64_t kNoMessageSizeLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace skiffly::rtc
