// The signalling JSON messages as the server reads and forwards them.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/relay_packet_layout.hpp"
#include "core/result.hpp"

namespace skiffly::server {

namespace signal_type {
inline constexpr int kLogout = -1;
inline constexpr int kLogin = 0;
inline constexpr int kOffer = 1;
inline constexpr int kAnswer = 2;
inline constexpr int kCandidate = 3;
// A relay packet's type byte, which a failure report about one carries as its type.
inline constexpr int kRelayData = skiffly::kRelayData;
inline constexpr int kRelayRequest = 5;
inline constexpr int kRelayReply = 6;
inline constexpr int kCallFailed = 7;
// What the recipient of a forwarded message sees.
inline constexpr int kDeliveredOffset = 10;
}  // namespace signal_type

// A message a client sent, checked. `id` is the id logged in or out for LOGIN and LOGOUT,
// and the sender's own id for the forwarded types (1 to 7).
struct signal_message {
  int type = 0;
  std::string id;
  std::string recipient_id;
  Json body;
};

// Parses one text frame (the keepalive "." is the caller's to skip). The error text is the
// refusal's reason: "malformed message: ..." or "bad id: ...".
Result<signal_message> parse_signal(std::string_view text);

// The message as its recipient receives it: type raised by 10, `targetId` added, every other
// key as the sender wrote it.
Json delivered_form(const signal_message& message);

// The answer to a sender whose message could not be delivered: its type raised by 10 as the
// sender's own session would read it, `success` false and the reason in `msg`.
Json failure_report(int type, std::string_view sender_id, std::string_view msg);

}  // namespace skiffly::server
