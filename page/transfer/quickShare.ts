// Starting a share: a fresh session id logged in at the signalling server, a fresh key,
// the link that carries both, and a transfer for the first recipient whose channel opens.
import { SETTINGS } from "../settings";
import { createWebSocket } from "../signalling/connection";
import type { RelayChannel } from "../signalling/relayChannel";
import { createRtcListener, type RtcListener } from "../signalling/rtcListener";
import type { RtcSession } from "../signalling/rtcSession";
import { closeAllSessions } from "../signalling/sessions";
import { FileTransfer } from "./fileTransfer";
import type { HostSender } from "./hostSend";
import { exportShareKeyText, generateShareKey } from "./shareKey";

export const LOGIN_TIMEOUT_MS = 8000;
/** How long a share whose connection was lost waits for its recipient, unless set. */
export const RESUME_WAIT_MS = 10 * 60 * 1000;
/** How long a caller during that wait has to show that it is the recipient. */
export const RETURN_PROOF_MS = 15000;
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

/**
 * `hostSender` sends the files that the host holds; none where the page runs without it.
 * `resumeWaitMs`: how long a lost connection is waited for.
 */
export async function startQuickShare(
  onLink: (link: string) => void,
  onConnecting?: () => void,
  hostSender?: HostSender,
  resumeWaitMs = SETTINGS.resumeWaitSeconds ? SETTINGS.resumeWaitSeconds * 1000 : RESUME_WAIT_MS,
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
    const resumable = new ResumableShare(listener, key, resumeWaitMs, hostSender);
    listener.onrtcsession = (session: RtcSession, channel: RTCDataChannel | RelayChannel) => {
      const first = resumable.connected(session, channel);
      if (first) resolve(first);
    };
    listener.onerror = (error: unknown) => {
      if (resumable.started) return;
      reject(error instanceof Error ? error : new Error(String(error)));
    };
  });
}

// One recipient per share. Once it has offered to resume, callers are answered again: one whose
// list request carries the token of the recipient's first is the recipient coming back, and
// the share goes on with it (the old connection, lost or not yet known to be, is dropped).
// When the connection is lost the share waits for it, up to a time limit. Any other caller is
// turned away.
class ResumableShare {
  private current: FileTransfer | undefined;
  private currentSession: RtcSession | undefined;
  private token: string | undefined;
  private waitTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly sentFiles = new Set<unknown>();

  constructor(
    private readonly listener: RtcListener,
    private readonly key: CryptoKey,
    private readonly waitMs: number,
    private readonly hostSender: HostSender | undefined,
  ) {}

  get started(): boolean {
    return this.current !== undefined;
  }

  /** A caller's channel is open; returns the share's first transfer, when it is one. */
  connected(session: RtcSession, channel: RTCDataChannel | RelayChannel): FileTransfer | undefined {
    const current = this.current;
    if (current === undefined) {
      const first = this.transferOn(session, channel);
      first.admitRecipient = (token) => {
        this.token = token;
        // A recipient that may come back is listened for from now on.
        if (token !== undefined) this.listener.awaitCaller();
        return true;
      };
      this.current = first;
      this.currentSession = session;
      return first;
    }
    if (this.token === undefined) {
      // A later caller is turned away rather than left waiting.
      console.warn("[quickshare] Another recipient connected, not served:", session.sessionId);
      session.close();
      return undefined;
    }
    // Whoever this is, the recipient may still call while this caller shows who it is.
    this.listener.awaitCaller();
    const candidate = this.transferOn(session, channel);
    const turnAway = () => {
      clearTimeout(proof);
      console.warn("[quickshare] Another recipient connected, not served:", session.sessionId);
      session.close();
    };
    const proof = setTimeout(turnAway, RETURN_PROOF_MS);
    candidate.admitRecipient = (token) => {
      if (token === undefined || token !== this.token || this.current !== current) {
        turnAway();
        return false;
      }
      clearTimeout(proof);
      this.endWait();
      const lostSession = this.currentSession;
      this.current = candidate;
      this.currentSession = session;
      // Unless already known lost, the old connection ends here: nothing more is sent on it.
      current.reportConnectionLost();
      lostSession?.close();
      console.log("[quickshare] The recipient is back");
      current.onresumed?.(candidate);
      return true;
    };
    candidate.serveFiles(current.servedFiles);
    return undefined;
  }

  private transferOn(session: RtcSession, channel: RTCDataChannel | RelayChannel): FileTransfer {
    const transfer = new FileTransfer(channel, this.key, this.hostSender);
    transfer.offersResume = true;
    transfer.sentFiles = this.sentFiles;
    transfer.ondropped = (reason) => {
      if (transfer !== this.current || this.waitTimer !== undefined) return;
      console.warn("[quickshare] Connection lost; waiting for the recipient:", reason);
      session.close();
      this.currentSession = undefined;
      this.listener.awaitCaller(true);
      this.waitTimer = setTimeout(() => {
        this.waitTimer = undefined;
        console.warn("[quickshare] The recipient did not come back");
        this.listener.close();
        transfer.reportError(new Error(reason));
      }, this.waitMs);
      transfer.onwaiting?.(reason);
    };
    return transfer;
  }

  private endWait(): void {
    clearTimeout(this.waitTimer);
    this.waitTimer = undefined;
  }
}
