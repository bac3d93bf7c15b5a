// The JSON messages the page writes, with their keys in wire order, and the shape it reads.
import { SignalType } from "./signalType";

/** A message as delivered by the server; every field is outside input and checked where read. */
export interface SignalMessage {
  type?: unknown;
  targetId?: unknown;
  callerId?: unknown;
  offer?: unknown;
  answer?: unknown;
  candidate?: unknown;
  currentUserCanFallback?: unknown;
  success?: unknown;
  msg?: unknown;
  newRtcSessionId?: unknown;
  [key: string]: unknown;
}

export function loginMessage(id: string) {
  return { type: SignalType.LOGIN, id };
}

export function logoutMessage(sessionId: string) {
  return { type: SignalType.LOGOUT, sessionId };
}

export function offerMessage(
  offer: RTCSessionDescriptionInit,
  recipientId: string,
  callerId: string,
) {
  return { type: SignalType.OFFER, offer, recipientId, callerId };
}

export function answerMessage(
  sessionId: string,
  answer: RTCSessionDescriptionInit,
  recipientId: string,
  currentUserCanFallback: boolean,
) {
  return { type: SignalType.ANSWER, sessionId, answer, recipientId, currentUserCanFallback };
}

/** A candidate from the listening end. */
export function listenerCandidateMessage(
  callerId: string,
  candidate: RTCIceCandidateInit,
  recipientId: string,
) {
  return { type: SignalType.CANDIDATE, callerId, candidate, recipientId };
}

/** A candidate from the calling end: the same fields in another order. */
export function callerCandidateMessage(
  candidate: RTCIceCandidateInit,
  recipientId: string,
  callerId: string,
) {
  return { type: SignalType.CANDIDATE, candidate, recipientId, callerId };
}

export function relayRequestMessage(recipientId: string, callerId: string) {
  return { type: SignalType.RELAY_REQUEST, recipientId, callerId };
}

/** `callerId` is the new relay session's id, not the listener's. */
export function relayReplyMessage(callerId: string, recipientId: string) {
  return { type: SignalType.RELAY_REPLY, callerId, recipientId, success: true };
}

export function callFailedMessage(callerId: string, recipientId: string) {
  return { type: SignalType.CALL_FAILED, callerId, recipientId };
}

/** The parsed message when `text` is a JSON object, else null. */
export function parseSignalMessage(text: string): SignalMessage | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  return value as SignalMessage;
}
