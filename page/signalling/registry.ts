// Making registered sessions: a new session closes the one registered under its id before it.
import { RtcListener } from "./rtcListener";
import { RtcSession } from "./rtcSession";
import { registerSession } from "./sessions";

export function createRtcSession(
  sessionId: string,
  peerConnection: RTCPeerConnection | null = null,
): RtcSession {
  return registerSession(new RtcSession(sessionId, peerConnection));
}

export function createRtcListener(sessionId: string): RtcListener {
  return registerSession(new RtcListener(sessionId));
}
