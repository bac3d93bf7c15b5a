export { SignalType } from "./signalType";
export * from "./messages";
export * from "./relayPacket";
export { RTC_CONFIG } from "./rtcConfig";
export { PeerConnectionError } from "./peerConnectionError";
export {
  SIGNALLING_URL,
  connection,
  useSignallingSocket,
  closeWebSocket,
  createWebSocket,
  wsSend,
  wsSendBinary,
} from "./connection";
export {
  closeAllSessions,
  closeSessionWithId,
  removeSession,
  rtcSessions,
  type SignallingSession,
} from "./sessions";
export { createRtcSession } from "./registry";
export {
  MAX_PEER_CONNECTIONS,
  RtcListener,
  createRtcListener,
  type CallerEntry,
} from "./rtcListener";
export { RtcSession, type CallResult } from "./rtcSession";
export type { SignallingSocket, SocketEvents } from "./socket";
export { BrowserSignallingSocket, type WebSocketLike } from "./browserSocket";
export {
  RELAY_LOST,
  RELAY_PEER_LEFT,
  RelayChannel,
  type RelayMessageListener,
} from "./relayChannel";
