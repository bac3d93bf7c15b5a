// The largest data-channel message each end takes, as the SDP's `a=max-message-size` names
// it: the host advertises what it receives whole and sends up to what the peer advertised.
#pragma once

#include <gst/sdp/sdp.h>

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

// Names the host's size on every data-channel section, replacing what was there.
void advertise_max_message_size(GstSDPMessage* sdp);

// What the peer's description lets the host send: its data-channel section's size, the
// default when it names none or none that reads as a number, kNoMessageSizeLimit for 0.
std::uint64_t remote_max_message_size(const GstSDPMessage* sdp);

// webrtcbin reads the peer's size with atoi and refuses every message above it: "0" (or
// anything that is not a number) would refuse them all and a size past INT_MAX wraps. Rewrites
// the size to the host's reading of it, INT_MAX standing for no limit.
void fit_remote_size_for_webrtcbin(GstSDPMessage* sdp);

}  // namespace skiffly::rtc
