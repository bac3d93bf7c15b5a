// The session registry: the sessions to which incoming messages and relay packets are routed.
import type { SignalMessage } from "./messages";

/** What the registry and the dispatcher rely on; hooks are looked up when called. */
export interface SignallingSession {
  readonly sessionId: string;
  close(): void;
  _onclose?: (() => void) | null;
  onmessage?: ((message: SignalMessage) => void) | null;
  onbinarydata?: ((payload: ArrayBuffer, type: number) => void) | null;
  onwsopen?: (() => void) | null;
  onwsrestart?: (() => void) | null;
  onwsclose?: (() => void) | null;
  /** Set once the session has ended. */
  readonly closed?: boolean;
  /** Called when the session ends; a relay channel on the session takes it. */
  onrelayclose?: (() => void) | null;
}

/** Registered sessions, in registration order. */
export const rtcSessions: SignallingSession[] = [];

/** Removes every entry that is this very object, keeping the order of the rest. */
export function removeSession(session: SignallingSession): void {
  for (let i = rtcSessions.length - 1; i >= 0; i--) {
    if (rtcSessions[i] === session) rtcSessions.splice(i, 1);
  }
}

export function closeSessionWithId(sessionId: string): void {
  const session = rtcSessions.find((candidate) => candidate.sessionId === sessionId);
  if (!session) return;
  session.close();
  removeSession(session);
}

export function closeAllSessions(): void {
  console.log("[webrtc] Closing all RTC sessions:", rtcSessions.length);
  for (const session of [...rtcSessions]) session.close();
  rtcSessions.length = 0;
}

/** Appends a new session under its id, closing the one that had that id before. */
export function registerSession<T extends SignallingSession>(session: T): T {
  closeSessionWithId(session.sessionId);
  session._onclose = () => removeSession(session);
  rtcSessions.push(session);
  return session;
}
