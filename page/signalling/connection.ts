// The page's one signalling connection, held by the host under the id "main": open, send,
// keepalive, reconnect, stale-generation filtering and routing to the registered sessions.
import { invoke, listen, type Unlisten } from "../host/bridge";
import { toBytes } from "../host/bytes";
import { SETTINGS } from "../settings";
import { parseSignalMessage } from "./messages";
import { relayPacketPayload, relayPacketRecipient, relayPacketType } from "./relayPacket";
import { rtcSessions } from "./sessions";
import { SignalType } from "./signalType";

export const CONNECTION_ID = "main";
export const SIGNALLING_URL = SETTINGS.signallingUrl;
let signallingUrl = SIGNALLING_URL;

/** Where the next connection goes; the share page points it at its own server. */
export function setSignallingUrl(url: string): void {
  signallingUrl = url;
}

export const KEEPALIVE_MESSAGE = ".";
export const KEEPALIVE_FIRST_MS = 100;
export const KEEPALIVE_INTERVAL_MS = 5000;
export const RECONNECT_DELAY_MS = 1000;
export const SEND_RECONNECT_WAIT_MS = 50;
export const SEND_RECONNECT_WAITS = 20;

/** The connection is open. */
export let wsReady = false;
/** A connect started by `createWebSocket` is under way. */
export let wsConnecting = false;
/** The page closed the connection itself: no automatic reconnect, no send retry. */
export let isWsSupposedToClose = false;
/** The generation whose events are accepted. */
export let currentGen = -1;

let wsUnlisteners: Unlisten[] = [];
// The keepalive of the latest `createWebSocket`; stopped when a later call replaces its listeners,
// so that a replaced connection's keepalive does not run on beside the new one.
let stopKeepalive: () => void = () => {};
let reconnectTimer: ReturnType<typeof setTimeout> | null = null;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function isGenerationPair(payload: unknown): payload is [number, unknown] {
  return Array.isArray(payload) && payload.length >= 2 && typeof payload[0] === "number";
}

function scheduleReconnect(): void {
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    // The failure is already logged by createWebSocket; nothing waits for this attempt.
    createWebSocket().catch(() => {});
  }, RECONNECT_DELAY_MS);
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

/** Opens the connection unless it is open or opening; fails with the host's error. */
export async function createWebSocket(): Promise<void> {
  console.log("[webrtc] createWebSocket called, wsReady:", wsReady, "wsConnecting:", wsConnecting);
  if (wsReady && !isWsSupposedToClose) {
    console.log("[webrtc] WebSocket already open");
    return;
  }
  if (wsConnecting) {
    console.log("[webrtc] WebSocket already connecting, skipping");
    return;
  }
  wsConnecting = true;
  isWsSupposedToClose = false;

  for (const unlisten of wsUnlisteners) unlisten();
  wsUnlisteners = [];
  stopKeepalive();

  let keepalive: ReturnType<typeof setInterval> | null = null;
  const stopThisKeepalive = () => {
    if (keepalive !== null) clearInterval(keepalive);
    keepalive = null;
  };
  stopKeepalive = stopThisKeepalive;

  const onOpen = (payload: unknown) => {
    const gen = typeof payload === "number" ? payload : Number(payload);
    console.log("[webrtc] WebSocket open! gen:", gen);
    currentGen = gen;
    wsReady = true;
    wsConnecting = false;
    stopThisKeepalive();
    keepalive = setInterval(() => void wsSend(KEEPALIVE_MESSAGE), KEEPALIVE_INTERVAL_MS);
    setTimeout(() => void wsSend(KEEPALIVE_MESSAGE), KEEPALIVE_FIRST_MS);
    for (const session of [...rtcSessions]) {
      console.log("[webrtc] Notifying session:", session.sessionId);
      session.onwsopen?.();
      session.onwsrestart?.();
    }
  };

  const onMessage = (payload: unknown) => {
    if (!isGenerationPair(payload)) return;
    const [gen, data] = payload;
    if (gen !== currentGen) {
      console.log("[webrtc] Ignoring message from old gen:", gen, "current:", currentGen);
      return;
    }
    console.log("[webrtc] ws-message received:", String(data).slice(0, 100));
    routeMessage(data);
  };

  const onBinary = (payload: unknown) => {
    if (!isGenerationPair(payload)) return;
    const [gen, data] = payload;
    if (gen !== currentGen) return;
    const bytes = toBytes(data);
    if (bytes) routeBinary(bytes);
  };

  const onClose = (payload: unknown) => {
    if (payload !== currentGen) {
      console.log("[webrtc] Ignoring close from old gen:", payload, "current:", currentGen);
      return;
    }
    console.warn("[webrtc] WebSocket closed gen:", payload);
    wsReady = false;
    wsConnecting = false;
    stopThisKeepalive();
    if (!isWsSupposedToClose) scheduleReconnect();
    for (const session of [...rtcSessions]) session.onwsclose?.();
  };

  const onError = (payload: unknown) => {
    if (!isGenerationPair(payload)) return;
    const [gen, error] = payload;
    if (gen !== currentGen) {
      console.log("[webrtc] Ignoring error from old gen:", gen);
      return;
    }
    // The host follows an error with a close of the same generation, which reconnects and
    // tells the sessions.
    console.error("[webrtc] WebSocket error:", error);
    wsReady = false;
    wsConnecting = false;
    stopThisKeepalive();
  };

  try {
    const listeners: [string, (payload: unknown) => void][] = [
      ["ws-open-", onOpen],
      ["ws-message-", onMessage],
      ["ws-binary-", onBinary],
      ["ws-close-", onClose],
      ["ws-error-", onError],
    ];
    for (const [prefix, handler] of listeners) {
      wsUnlisteners.push(await listen(prefix + CONNECTION_ID, handler));
    }
    console.log("[webrtc] Opening WebSocket through the host:", signallingUrl);
    const gen = await invoke("ws_connect", { id: CONNECTION_ID, url: signallingUrl });
    console.log("[webrtc] WebSocket connected, gen:", gen);
  } catch (err) {
    console.error("[webrtc] WebSocket connection failed:", err);
    wsConnecting = false;
    throw err;
  }
}

/** Sends one text frame; never fails. What cannot be sent is logged and dropped. */
export async function wsSend(message: unknown, retries = 2): Promise<void> {
  if (!wsReady) {
    console.log(
      "[webrtc] wsSend: wsReady=false, retries=",
      retries,
      "isWsSupposedToClose=",
      isWsSupposedToClose,
      "wsConnecting=",
      wsConnecting,
    );
    if (retries > 0 && !isWsSupposedToClose && !wsConnecting) {
      console.log("[webrtc] wsSend: attempting reconnect...");
      try {
        await createWebSocket();
      } catch (err) {
        console.error("[webrtc] wsSend reconnect failed:", err);
        wsConnecting = false;
        return;
      }
      for (let wait = 0; wait < SEND_RECONNECT_WAITS && !wsReady; wait++) {
        await sleep(SEND_RECONNECT_WAIT_MS);
      }
      if (!wsReady) {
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
    await invoke("ws_send", { id: CONNECTION_ID, message });
    console.log("[webrtc] wsSend success");
  } catch (err) {
    console.error("[webrtc] wsSend error:", err);
    if (retries > 0 && !isWsSupposedToClose) {
      console.log("[webrtc] wsSend failed, reconnecting and retrying...");
      wsReady = false;
      return wsSend(message, retries - 1);
    }
  }
}

/** Sends one binary frame while the connection is open; drops it otherwise. */
export async function wsSendBinary(bytes: Uint8Array): Promise<void> {
  if (!wsReady) return;
  await invoke("ws_send_binary", { id: CONNECTION_ID, data: bytes });
}

/** Closes the connection on the page's own request: no reconnect follows. */
export async function closeWebSocket(): Promise<void> {
  isWsSupposedToClose = true;
  // A reconnect planned after an earlier unexpected close must not reopen what the page closed.
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  reconnectTimer = null;
  await invoke("ws_close", { id: CONNECTION_ID });
  wsReady = false;
  wsConnecting = false;
}
