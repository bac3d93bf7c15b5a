// The message sizes of message_size.hpp read from and written into GStreamer's SDP messages.
#pragma once

#include <gst/sdp/sdp.h>

#include <cstdint>

#include "rtc/message_size.hpp"

namespace skiffly::rtc::detail {

// Names the host's size on every data-channel section, replacing what was there.
void advertise_max_message_size(GstSDPMessage* sdp);

// What the peer's description lets the host send: its data-channel section's size, the
// default when it names none or none that reads as a number, kNoMessageSizeLimit for 0.
std::uint64_t remote_max_message_size(const GstSDPMessage* sdp);

// webrtcbin reads the peer's size with atoi and refuses every message above it: "0" (or
// anything that is not a number) would refuse them all and a size past INT_MAX wraps. Rewrites
// the size to the host's reading of it, INT_MAX standing for no limit.
void fit_remote_size_for_webrtcbin(GstSDPMessage* sdp);

}  // namespace skiffly::rtc::detail
