// The page's one signalling connection: open, send, keepalive, reconnect, stale-generation
// filtering and routing to the registered sessions. It rides on the SignallingSocket that the
// page's entry hands to useSignallingSocket: the host's bridge in the app
// (adapters/hostSignallingSocket.ts), the browser's WebSocket on the share page.
import { SETTINGS } from "../settings";
import { parseSignalMessage } from "./messages";
import { relayPacketPayload, relayPacketRecipient, relayPacketType } from "./relayPacket";
import { rtcSessions } from "./sessions";
import { SignalType } from "./signalType";
import type { SignallingSocket, Unlisten } from "./socket";

export const SIGNALLING_URL = SETTINGS.signallingUrl;

export const KEEPALIVE_MESSAGE = ".";
export const KEEPALIVE_FIRST_MS = 100;
export const KEEPALIVE_INTERVAL_MS = 5000;
export const RECONNECT_DELAY_MS = 1000;
/** A reconnect that fails is tried again, each time after twice the wait, up to this. */
export const RECONNECT_DELAY_MAX_MS = 8000;
export const SEND_RECONNECT_WAIT_MS = 50;
export const SEND_RECONNECT_WAITS = 20;

/** The connection's state, one per page; the operations below read and change it. */
export interface SignallingConnection {
  /** What the connection rides on, and where it goes. */
  socket: SignallingSocket;
  url: string;
  /** The connection is open. */
  wsReady: boolean;
  /** A connect started by `createWebSocket` is under way. */
  wsConnecting: boolean;
  /** The page closed the connection itself: no automatic reconnect, no send retry. */
  isWsSupposedToClose: boolean;
  /** The generation whose events are accepted. */
  currentGen: number;
  /** Removes the listeners of the latest `createWebSocket`. */
  wsUnlisteners: Unlisten[];
  // The keepalive of the latest `createWebSocket`; stopped when a later call replaces its
  // listeners, so that a replaced connection's keepalive does not run on beside the new one.
  stopKeepalive: () => void;
  reconnectTimer: ReturnType<typeof setTimeout> | null;
  /** The wait before the next reconnect; back to RECONNECT_DELAY_MS once one opens. */
  reconnectDelay: number;
}

// Until the page's entry hands over a socket, every use fails as a socket without a transport.
const unwired = (): Promise<never> =>
  Promise.reject(new Error("No signalling socket: the page's entry sets one"));
const UNWIRED_SOCKET: SignallingSocket = {
  listen: unwired,
  connect: unwired,
  send: unwired,
  sendBinary: unwired,
  close: unwired,
};

export const connection: SignallingConnection = {
  socket: UNWIRED_SOCKET,
  url: SIGNALLING_URL,
  wsReady: false,
  wsConnecting: false,
  isWsSupposedToClose: false,
  currentGen: -1,
  wsUnlisteners: [],
  stopKeepalive: () => {},
  reconnectTimer: null,
  reconnectDelay: RECONNECT_DELAY_MS,
};

/** Carries the connection on `socket` to `url` from the next connect on; each entry's own. */
export function useSignallingSocket(socket: SignallingSocket, url: string): void {
  connection.socket = socket;
  connection.url = url;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Until it opens: a server that is down (restarting, say) is tried again and again, so that
// the sessions on this connection log in again once it is back.
function scheduleReconnect(): void {
  const c = connection;
  if (c.reconnectTimer !== null) clearTimeout(c.reconnectTimer);
  const delay = c.reconnectDelay;
  c.reconnectTimer = setTimeout(() => {
    c.reconnectTimer = null;
    c.reconnectDelay = Math.min(delay * 2, RECONNECT_DELAY_MAX_MS);
    // The failure is already logged by createWebSocket; nothing else waits for this attempt.
    createWebSocket().catch(() => {
      if (!c.isWsSupposedToClose && !c.wsReady && !c.wsConnecting) scheduleReconnect();
    });
  }, delay);
}

function routeMessage(data: unknown): void {
  if (typeof data !== "string") return;
  const message = parseSignalMessage(data);
  if (!message) return;
  console.log("[webrtc] Parsed message, type:", message.type, "targetId:", message.targetId);
  if (message.targetId === undefined || message.targetId === null) return;
  for (const session of [...rtcSessions]) {
    if (session.sessionId !== message.targetId) continue;
    console.log("[webrtc] Dispatching to session:", session.sessionId);
    session.onmessage?.(message);
  }
}

function routeBinary(bytes: Uint8Array): void {
  const type = relayPacketType(bytes);
  if (type !== SignalType.RELAY_DATA_IN && type !== SignalType.PACKET_BUDGET) return;
  const recipient = relayPacketRecipient(bytes);
  for (const session of [...rtcSessions]) {
    if (session.sessionId !== recipient || !session.onbinarydata) continue;
    session.onbinarydata(relayPacketPayload(bytes), type);
  }
}

/** Opens the connection unless it is open or opening; fails with the socket's error. */
export async function createWebSocket(): Promise<void> {
  const c = connection;
  console.log(
    "[webrtc] createWebSocket called, wsReady:",
    c.wsReady,
    "wsConnecting:",
    c.wsConnecting,
  );
  if (c.wsReady && !c.isWsSupposedToClose) {
    console.log("[webrtc] WebSocket already open");
    return;
  }
  if (c.wsConnecting) {
    console.log("[webrtc] WebSocket already connecting, skipping");
    return;
  }
  c.wsConnecting = true;
  c.isWsSupposedToClose = false;

  for (const unlisten of c.wsUnlisteners) unlisten();
  c.wsUnlisteners = [];
  c.stopKeepalive();

  let keepalive: ReturnType<typeof setInterval> | null = null;
  const stopThisKeepalive = () => {
    if (keepalive !== null) clearInterval(keepalive);
    keepalive = null;
  };
  c.stopKeepalive = stopThisKeepalive;

  const onOpen = (gen: number) => {
    console.log("[webrtc] WebSocket open! gen:", gen);
    c.currentGen = gen;
    c.wsReady = true;
    c.wsConnecting = false;
    c.reconnectDelay = RECONNECT_DELAY_MS;
    stopThisKeepalive();
    keepalive = setInterval(() => void wsSend(KEEPALIVE_MESSAGE), KEEPALIVE_INTERVAL_MS);
    setTimeout(() => void wsSend(KEEPALIVE_MESSAGE), KEEPALIVE_FIRST_MS);
    for (const session of [...rtcSessions]) {
      console.log("[webrtc] Notifying session:", session.sessionId);
      session.onwsopen?.();
      session.onwsrestart?.();
    }
  };

  const onMessage = (gen: number, data: unknown) => {
    if (gen !== c.currentGen) {
      console.log("[webrtc] Ignoring message from old gen:", gen, "current:", c.currentGen);
      return;
    }
    console.log("[webrtc] ws-message received:", String(data).slice(0, 100));
    routeMessage(data);
  };

  const onBinary = (gen: number, bytes: Uint8Array) => {
    if (gen === c.currentGen) routeBinary(bytes);
  };

  const onClose = (gen: number) => {
    if (gen !== c.currentGen) {
      console.log("[webrtc] Ignoring close from old gen:", gen, "current:", c.currentGen);
      return;
    }
    console.warn("[webrtc] WebSocket closed gen:", gen);
    c.wsReady = false;
    c.wsConnecting = false;
    stopThisKeepalive();
    if (!c.isWsSupposedToClose) scheduleReconnect();
    for (const session of [...rtcSessions]) session.onwsclose?.();
  };

  const onError = (gen: number, error: unknown) => {
    if (gen !== c.currentGen) {
      console.log("[webrtc] Ignoring error from old gen:", gen);
      return;
    }
    // The socket follows an error with a close of the same generation, which reconnects and
    // tells the sessions.
    console.error("[webrtc] WebSocket error:", error);
    c.wsReady = false;
    c.wsConnecting = false;
    stopThisKeepalive();
  };

  try {
    const socket = c.socket;
    c.wsUnlisteners.push(await socket.listen("open", onOpen));
    c.wsUnlisteners.push(await socket.listen("message", onMessage));
    c.wsUnlisteners.push(await socket.listen("binary", onBinary));
    c.wsUnlisteners.push(await socket.listen("close", onClose));
    c.wsUnlisteners.push(await socket.listen("error", onError));
    console.log("[webrtc] Opening the signalling connection:", c.url);
    const gen = await socket.connect(c.url);
    console.log("[webrtc] WebSocket connected, gen:", gen);
  } catch (err) {
    console.error("[webrtc] WebSocket connection failed:", err);
    c.wsConnecting = false;
    throw err;
  }
}

/** Sends one text frame; never fails. What cannot be sent is logged and dropped. */
export async function wsSend(message: unknown, retries = 2): Promise<void> {
  const c = connection;
  if (!c.wsReady) {
    console.log(
      "[webrtc] wsSend: wsReady=false, retries=",
      retries,
      "isWsSupposedToClose=",
      c.isWsSupposedToClose,
      "wsConnecting=",
      c.wsConnecting,
    );
    if (retries > 0 && !c.isWsSupposedToClose && !c.wsConnecting) {
      console.log("[webrtc] wsSend: attempting reconnect...");
      try {
        await createWebSocket();
      } catch (err) {
        console.error("[webrtc] wsSend reconnect failed:", err);
        c.wsConnecting = false;
        // The message is dropped; the connection is tried again until it opens.
        if (!c.isWsSupposedToClose) scheduleReconnect();
        return;
      }
      for (let wait = 0; wait < SEND_RECONNECT_WAITS && !c.wsReady; wait++) {
        await sleep(SEND_RECONNECT_WAIT_MS);
      }
      if (!c.wsReady) {
        console.error("[webrtc] wsSend: reconnect timed out");
        return;
      }
      console.log("[webrtc] wsSend: reconnected, retrying send");
      return wsSend(message, retries - 1);
    }
    console.warn("[webrtc] wsSend: cannot send - wsReady=false, retries=", retries);
    return;
  }
  if (typeof message !== "string") return;
  console.log("[webrtc] wsSend:", message.slice(0, 80));
  try {
    await c.socket.send(message);
    console.log("[webrtc] wsSend success");
  } catch (err) {
    console.error("[webrtc] wsSend error:", err);
    if (retries > 0 && !c.isWsSupposedToClose) {
      console.log("[webrtc] wsSend failed, reconnecting and retrying...");
      c.wsReady = false;
      return wsSend(message, retries - 1);
    }
  }
}

/** Sends one binary frame while the connection is open; drops it otherwise. */
export async function wsSendBinary(bytes: Uint8Array): Promise<void> {
  if (!connection.wsReady) return;
  await connection.socket.sendBinary(bytes);
}

/** Closes the connection on the page's own request: no reconnect follows. */
export async function closeWebSocket(): Promise<void> {
  const c = connection;
  c.isWsSupposedToClose = true;
  // A reconnect planned after an earlier unexpected close must not reopen what the page closed.
  if (c.reconnectTimer !== null) clearTimeout(c.reconnectTimer);
  c.reconnectTimer = null;
  await c.socket.close();
  c.wsReady = false;
  c.wsConnecting = false;
}
