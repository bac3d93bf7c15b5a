// Starting a share: a fresh session id logged in at the signalling server, a fresh key,
// the link that carries both, and a transfer for the first recipient whose channel opens.
import { SETTINGS } from "../settings";
import { createWebSocket } from "../signalling/connection";
import type { RelayChannel } from "../signalling/relayChannel";
import { createRtcListener } from "../signalling/rtcListener";
import type { RtcSession } from "../signalling/rtcSession";
import { closeAllSessions } from "../signalling/sessions";
import { FileTransfer } from "./fileTransfer";
import type { HostSender } from "./hostSend";
import { exportShareKeyText, generateShareKey } from "./shareKey";

export const LOGIN_TIMEOUT_MS = 8000;
export const SERVER_UNREACHABLE = "Connection timeout - signaling server unreachable";
export const NO_WEB_CRYPTO = "WebCrypto not available - requires secure context";

// Eight lowercase hexadecimal digits. Whoever knows the id can call the share, so it is
// drawn from the cryptographic source where there is one.
export function newSessionId(): string {
  const digits = new Uint8Array(8);
  if (typeof globalThis.crypto?.getRandomValues === "function") {
    crypto.getRandomValues(digits);
  } else {
    for (let i = 0; i < digits.length; i++) digits[i] = Math.floor(Math.random() * 16);
  }
  return Array.from(digits, (value) => (value & 0xf).toString(16)).join("");
}

// The share page's address; the fragment (key text, session id, "R") never reaches a server.
export function shareLink(keyText: string, sessionId: string): string {
  return `${SETTINGS.sharePageOrigin}/quick#${keyText},${sessionId},R`;
}

/** `hostSender` sends the files that the host holds; none where the page runs without it. */
export async function startQuickShare(
  onLink: (link: string) => void,
  onConnecting?: () => void,
  hostSender?: HostSender,
): Promise<FileTransfer> {
  closeAllSessions();
  // The last share's key and streams go with its sessions.
  hostSender?.endShare();
  const sessionId = newSessionId();
  const listener = createRtcListener(sessionId);
  console.log("[quickshare] Starting listen, sessionId:", sessionId);

  // One limit for reaching the server and logging in: a connect that never answers
  // would otherwise leave the share waiting for ever.
  let timer: ReturnType<typeof setTimeout> | undefined;
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(SERVER_UNREACHABLE)), LOGIN_TIMEOUT_MS);
  });
  deadline.catch(() => {});
  try {
    try {
      await Promise.race([createWebSocket(), deadline]);
    } catch (error) {
      console.error("[quickshare] WebSocket connect failed:", error);
      listener.close();
      throw new Error(SERVER_UNREACHABLE, { cause: error });
    }
    try {
      await Promise.race([listener.listen(true), deadline]);
      console.log("[quickshare] WebSocket connected, logged in");
    } catch (error) {
      console.error("[quickshare] Listen failed:", error);
      listener.close();
      throw error;
    }
  } finally {
    clearTimeout(timer);
  }

  if (!globalThis.crypto?.subtle) throw new Error(NO_WEB_CRYPTO);
  let key: CryptoKey;
  let keyText: string;
  try {
    console.log("[quickshare] Generating key...");
    key = await generateShareKey();
    console.log("[quickshare] Key generated");
    keyText = await exportShareKeyText(key);
    console.log("[quickshare] Key exported");
  } catch (error) {
    console.error("[quickshare] Crypto error:", error);
    throw error;
  }

  onLink(shareLink(keyText, sessionId));
  listener.oncandidate = () => onConnecting?.();

  return new Promise<FileTransfer>((resolve, reject) => {
    let settled = false;
    listener.onrtcsession = (session: RtcSession, channel: RTCDataChannel | RelayChannel) => {
      if (settled) {
        // One recipient per share: a later one is turned away rather than left waiting.
        console.warn("[quickshare] Another recipient connected, not served:", session.sessionId);
        session.close();
        return;
      }
      settled = true;
      resolve(new FileTransfer(channel, key, hostSender));
    };
    listener.onerror = (error: unknown) => {
      if (settled) return;
      settled = true;
      reject(error instanceof Error ? error : new Error(String(error)));
    };
  });
}
