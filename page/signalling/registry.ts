// Making a registered session: a new session closes the one registered under its id before it.
// (A listener is made the same way, beside its class: createRtcListener in rtcListener.ts.)
import { RtcSession } from "./rtcSession";
import { registerSession } from "./sessions";

export function createRtcSession(
  sessionId: string,
  peerConnection: RTCPeerConnection | null = null,
): RtcSession {
  return registerSession(new RtcSession(sessionId, peerConnection));
}
