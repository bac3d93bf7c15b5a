// The states of a peer connection and of its data channels, in one vocabulary: each word the
// browser's API uses for a connection's state, its ICE connection state, its signaling state
// and a channel's ready state is one value here, and state_text() writes it as the page reads it.
#pragma once

namespace skiffly::rtc {

enum class State {
  // A connection's and its ICE connection's first state.
  fresh,
  // ICE connection only.
  checking,
  completed,
  // A connection's and a channel's.
  connecting,
  // A connection's and its ICE connection's.
  connected,
  disconnected,
  failed,
  // A channel's only.
  open,
  closing,
  // Every kind's last.
  closed,
  // Signaling only: the offer/answer exchange.
  stable,
  have_local_offer,
  have_remote_offer,
  have_local_pranswer,
  have_remote_pranswer,
};

// The browser's word for `state`: "new", "checking", "completed", "connecting", "connected",
// "disconnected", "failed", "open", "closing", "closed", "stable", "have-local-offer",
// "have-remote-offer", "have-local-pranswer", "have-remote-pranswer".
const char* state_text(State state);

}  // namespace skiffly::rtc
