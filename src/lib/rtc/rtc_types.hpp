// The records a peer connection trades with its signalling: descriptions, candidates and the
// states, in the forms and words the browser's API uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skiffly::rtc {

struct Configuration {
  // "stun:host:port"; empty for none.
  std::string stun_url;
  // Addresses ICE gathers on. Empty: the machine's interfaces, or 127.0.0.1 when it has no
  // other (libnice skips loopback interfaces on its own).
  std::vector<std::string> local_addresses;
  // A connected peer that sends nothing for this long has vanished. Idle peers still send
  // SCTP heartbeats about every 30 s, so the limit stays well above that.
  std::chrono::milliseconds silence_limit = std::chrono::seconds(45);
  // A peer that has been sent data owes acknowledgements within a fraction of a second
  // (retransmissions after a short outage included); one that stays silent this long while
  // data is owed has vanished. Browsers give up on a silent peer in about 30 s.
  std::chrono::milliseconds unanswered_limit = std::chrono::seconds(20);
};

// "offer", "answer", "pranswer" or "rollback", and the SDP text.
struct Description {
  std::string type;
  std::string sdp;
};

struct IceCandidate {
  std::string candidate;  // "candidate:..."
  std::string sdp_mid;
  // -1 when unknown: then found by `sdp_mid` in the remote description.
  int sdp_mline_index = 0;
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> max_retransmits;
  std::optional<int> max_packet_life_time;
  std::string protocol;
  bool negotiated = false;
  std::optional<int> id;
};

// What every peer takes (one that names no size takes this much): messages up to it go on any
// connection; above it, ask the channel (DataChannel::max_message_size).
constexpr std::size_t kMaxMessageSize = 65536;

}  // namespace skiffly::rtc
