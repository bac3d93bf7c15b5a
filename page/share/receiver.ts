// The recipient's end of a share: reach the sender through the signalling server, open a
// channel (direct first, the relay when allowed or forced), then fetch the list and every
// file in order, handing each file's bytes to a sink as they arrive.
import { connection, createWebSocket } from "../signalling/connection";
import type { RelayChannel } from "../signalling/relayChannel";
import { createRtcSession } from "../signalling/registry";
import type { RtcSession } from "../signalling/rtcSession";
import { controlPacket } from "../transfer/control";
import { FileTransfer } from "../transfer/fileTransfer";
import { FileListCollector } from "../transfer/fileListCollector";
import type { FileInfo } from "../transfer/packets";
import { newSessionId } from "../transfer/quickShare";
import { SenderRefusedError } from "../transfer/receiveLimits";
import { SeenIvs } from "../transfer/seenIvs";
import { importShareKeyText } from "../transfer/shareKey";
import { packetUnit } from "../transfer/sizes";
import { ConnectionLostError, toError } from "../transfer/transferLine";
import type { ShareAddress } from "./link";
import { saveErrorFor, SaveError } from "./saveError";

/** Limits, in milliseconds; tests shorten them. */
export interface ReceiveLimits {
  /** From the first offer to an open channel (the relay fallback alone takes over 8 s). */
  callMs: number;
  /** Silence from the sender while a file is awaited. */
  stallMs: number;
  /**
   * The same, from a sender that resumes: the share calls again rather than fails, so a
   * connection that went silent is given up on sooner.
   */
  resumeStallMs: number;
  /** How long a lost connection is tried again before the share fails. */
  resumeWaitMs: number;
  /** The first pause between tries; it doubles up to `retryMaxMs`. */
  retryFirstMs: number;
  retryMaxMs: number;
}

/** The longest a call again waits for the sender's answer. */
const RECALL_MS = 15000;

export const DEFAULT_LIMITS: ReceiveLimits = {
  callMs: 30000,
  stallMs: 30000,
  resumeStallMs: 10000,
  resumeWaitMs: 10 * 60 * 1000,
  retryFirstMs: 1000,
  retryMaxMs: 4000,
};

export const SERVER_UNREACHABLE = "The signalling server could not be reached.";
export const SENDER_UNREACHABLE =
  "The sender could not be reached. The share may have ended or been replaced.";
export const SENDER_STALLED = "The sender stopped responding.";
export const CANCELED = "Canceled";
export const SENDER_GONE =
  "The connection to the sender was lost, and the sender could not be reached again.";
export const SHARE_CHANGED = "The sender's files changed while the connection was lost.";

// How often a call looks whether another connect under way has opened the connection.
const CONNECT_POLL_MS = 100;

/** Where one received file goes. */
export interface FileWriter {
  write(chunk: Uint8Array): Promise<void>;
  close(): Promise<void>;
  /** Drops what was written: the file did not arrive whole. */
  abort(): Promise<void>;
}

export interface FileSink {
  open(record: FileInfo): Promise<FileWriter>;
}

export interface ReceiveHooks {
  onprogress?: (index: number, received: number, size: number) => void;
  onfilesaved?: (index: number, record: FileInfo) => void;
  /** The connection was lost at `since` (Date.now()); it is being tried again. */
  onreconnecting?: (since: number) => void;
  /** The share goes on, on a new connection. */
  onreconnected?: () => void;
}

/** One connection to the sender: its session, its transfer and the list it sent. */
interface Connection {
  session: RtcSession;
  transfer: FileTransfer;
  files: FileInfo[];
}

/** What calling the sender again needs. */
interface Caller {
  address: ShareAddress;
  forceRelay: boolean;
  key: CryptoKey;
  limits: ReceiveLimits;
  /** This recipient's token: the sender knows it by it when it calls again. */
  token: string;
  /** The IVs of every message of the share, over all its connections. */
  seenIvs: SeenIvs;
  /** Calls again through the relay, whichever way the first call went (a test's choice). */
  relayOnReconnect: boolean;
}

// A file being received: the bytes handed to its writer so far, and the writes under way.
interface Receipt {
  held: number;
  writes: Promise<void>;
}

export class ShareConnection {
  /** Set when the transfer fails while no file is being received and before the last one. */
  onerror?: (error: Error) => void;
  /** Follow a connection lost before the download began, while it is called again. */
  idleHooks: Pick<ReceiveHooks, "onreconnecting" | "onreconnected"> = {};
  session: RtcSession;
  transfer: FileTransfer;

  private fail: ((error: Error) => void) | undefined;
  // The download has begun: from now on a lost connection is called again by `receiveAll`.
  private receiving = false;
  // A call again for a connection lost before the download began; its failure, if it failed.
  private idleReconnect: Promise<Error | undefined> | undefined;
  private canceled = false;
  // Every file arrived whole: the sender closing its channel afterwards is the share's end.
  private complete = false;
  private lastHeard = Date.now();
  // Ends the pause between tries to reach the sender again.
  private wake: (() => void) | undefined;

  constructor(
    connection: Connection,
    readonly files: FileInfo[],
    private readonly caller: Caller,
  ) {
    this.session = connection.session;
    this.transfer = connection.transfer;
    this.follow(connection.transfer);
  }

  get relay(): boolean {
    return this.transfer.isUsingRelayChannel();
  }

  private follow(transfer: FileTransfer): void {
    transfer.onerror = (error) => {
      if (transfer !== this.transfer) return;
      if (this.fail) this.fail(error);
      else if (this.complete) console.log("[share] After the last file:", error.message);
      else if (this.canceled) return;
      else if (!this.receiving && this.mayResume(error)) this.reconnectIdle(error);
      else this.onerror?.(error);
    };
    transfer.channel.addEventListener("message", () => (this.lastHeard = Date.now()));
  }

  /** Requests the files one after another; each is written whole or dropped. */
  // A failure to save ends the share, and the sender is told why. A lost connection is called
  // again, and the file under way goes on from what was saved of it.
  async receiveAll(sink: FileSink, hooks: ReceiveHooks = {}): Promise<void> {
    this.receiving = true;
    const lost = await this.idleReconnect;
    if (lost) throw lost;
    try {
      for (let index = 0; index < this.files.length; index++) {
        if (this.canceled) throw new Error(CANCELED);
        const record = this.files[index];
        const writer = savingWriter(
          await sink.open(record).catch((error: unknown) => {
            throw saveErrorFor(error, record.name);
          }),
          record.name,
        );
        const receipt: Receipt = { held: 0, writes: Promise.resolve() };
        try {
          for (;;) {
            try {
              await this.receiveFile(index, writer, hooks, receipt);
              break;
            } catch (error) {
              if (!this.mayResume(error)) throw error;
              console.warn("[share] Connection lost:", toError(error).message);
              await receipt.writes;
              await this.reconnect(hooks);
            }
          }
          await writer.close();
        } catch (error) {
          await writer.abort().catch(() => {});
          throw error;
        }
        hooks.onfilesaved?.(index, record);
      }
    } catch (error) {
      if (error instanceof SaveError && !this.canceled) await this.refuse(error.message);
      throw error;
    }
    this.complete = true;
  }

  // The recipient has not asked for a file yet: the sender is called again meanwhile, so that
  // the list stays ready to download.
  private reconnectIdle(error: Error): void {
    console.warn("[share] Connection lost before the download:", error.message);
    this.idleReconnect = this.reconnect(this.idleHooks).then(
      () => {
        this.idleReconnect = undefined;
        return undefined;
      },
      (failure: unknown) => {
        const reason = toError(failure);
        if (!this.canceled) this.onerror?.(reason);
        return reason;
      },
    );
  }

  /** Tries the sender again at once (the Resume button, the browser back online). */
  resumeNow(): void {
    this.wake?.();
  }

  /** Tells the sender that the share ends here, and why; the sender shows the reason. */
  async refuse(reason: string): Promise<void> {
    if (this.canceled) return;
    this.canceled = true;
    try {
      const envelope = await this.transfer.encryptData(
        controlPacket({ type: "error", message: reason }),
      );
      this.transfer.sendData(envelope);
    } catch (error) {
      console.warn("[share] The sender was not told:", error);
    }
  }

  /** Every file has arrived whole. */
  get finished(): boolean {
    return this.complete;
  }

  // A connection that was lost (closed, failed or silent) is tried again, when the sender
  // said that it resumes.
  private mayResume(error: unknown): boolean {
    if (this.canceled || !this.transfer.senderResumes) return false;
    if (error instanceof SenderRefusedError || error instanceof SaveError) return false;
    return (
      error instanceof ConnectionLostError ||
      toError(error).message === SENDER_STALLED ||
      this.transfer.link.readyState !== "open"
    );
  }

  // Calls the sender until it answers with the same list, with pauses that grow, up to the
  // time limit; the first attempt waits a moment for the network to settle.
  private async reconnect(hooks: ReceiveHooks): Promise<void> {
    const { limits } = this.caller;
    const since = Date.now();
    hooks.onreconnecting?.(since);
    // The lost connection's own close, which this causes, is old news.
    this.transfer.onerror = () => {};
    this.session.close();
    const deadline = since + limits.resumeWaitMs;
    let pause = limits.retryFirstMs;
    for (;;) {
      const wait = Math.max(0, Math.min(pause, deadline - Date.now()));
      await new Promise<void>((resume) => {
        const timer = setTimeout(() => this.wake?.(), wait);
        this.wake = () => {
          clearTimeout(timer);
          this.wake = undefined;
          resume();
        };
      });
      if (this.canceled) throw new Error(CANCELED);
      if (Date.now() >= deadline) throw new Error(SENDER_GONE);
      pause = Math.min(pause * 2, limits.retryMaxMs);
      let next: Connection;
      try {
        const { forceRelay, relayOnReconnect } = this.caller;
        // A call again is given 15 s at most (its offer may have reached the server before the
        // sender was back), and no longer than the time left, but a few seconds at least.
        const callMs = Math.min(limits.callMs, RECALL_MS, Math.max(5000, deadline - Date.now()));
        next = await connect({
          ...this.caller,
          forceRelay: forceRelay || relayOnReconnect,
          limits: { ...limits, callMs },
        });
      } catch (error) {
        console.warn("[share] The sender could not be reached again:", toError(error).message);
        continue;
      }
      if (this.canceled) {
        next.session.close();
        throw new Error(CANCELED);
      }
      if (!sameList(next.files, this.files)) {
        next.session.close();
        throw new Error(SHARE_CHANGED);
      }
      console.log("[share] Connected again, relay:", next.transfer.isUsingRelayChannel());
      this.session = next.session;
      this.transfer = next.transfer;
      this.follow(next.transfer);
      hooks.onreconnected?.();
      return;
    }
  }

  private async receiveFile(
    index: number,
    writer: FileWriter,
    hooks: ReceiveHooks,
    receipt: Receipt,
  ) {
    const transfer = this.transfer;
    const expected = this.files[index];
    // What the sender sends again of what is already held: its start is below what was asked.
    let again = 0;
    let watchdog: ReturnType<typeof setInterval> | undefined;
    const finished = new Promise<void>((resolve, reject) => {
      this.fail = reject;
      transfer.onfilestart = (_record, start) => (again = receipt.held - start);
      transfer.onfiledata = (data, record) => {
        // What arrives must be the file that was asked for, and no longer than listed.
        if (!sameFile(record, expected)) {
          reject(new SenderRefusedError(`a file other than the one asked for (${expected.name})`));
          return;
        }
        let chunk = data;
        if (again > 0) {
          const skipped = Math.min(again, chunk.byteLength);
          again -= skipped;
          chunk = chunk.subarray(skipped);
          if (chunk.byteLength === 0) return;
        }
        receipt.held += chunk.byteLength;
        if (receipt.held > expected.size) {
          reject(new SenderRefusedError(`more than the ${expected.size} bytes it listed`));
          return;
        }
        receipt.writes = receipt.writes.then(() => writer.write(chunk));
        receipt.writes.catch(reject);
      };
      transfer.onprogress = (progress) => hooks.onprogress?.(index, progress.now, progress.max);
      transfer.onfilefinished = (record) => {
        if (sameFile(record, expected)) resolve();
        else
          reject(new SenderRefusedError(`a file other than the one asked for (${expected.name})`));
      };
      this.lastHeard = Date.now();
      const { stallMs, resumeStallMs } = this.caller.limits;
      const silence = () => (transfer.senderResumes ? Math.min(stallMs, resumeStallMs) : stallMs);
      watchdog = setInterval(
        () => {
          if (Date.now() - this.lastHeard > silence()) reject(new Error(SENDER_STALLED));
        },
        Math.min(1000, stallMs),
      );
    });
    try {
      transfer.requestFile(index, resumeOffset(receipt.held, expected.size, transfer));
      await finished;
      await receipt.writes;
    } finally {
      clearInterval(watchdog);
      this.fail = undefined;
      transfer.onfiledata = undefined;
      transfer.onfilestart = undefined;
      transfer.onprogress = () => {};
      transfer.onfilefinished = () => {};
    }
  }

  /** Tells the sender that the recipient gave up, and stops the file under way. */
  async cancel(): Promise<void> {
    if (this.canceled) return;
    this.canceled = true;
    this.fail?.(new Error(CANCELED));
    this.wake?.();
    const envelope = await this.transfer.encryptData(
      controlPacket({ type: "error", message: "cancel" }),
    );
    this.transfer.sendData(envelope);
  }

  close(): void {
    this.session.close();
  }
}

/**
 * Where to ask a file to go on from, holding `held` of its `size` bytes: the start of the
 * channel's packet that holds the first missing byte (the last packet, when every byte is held
 * but the file was not reported whole).
 */
export function resumeOffset(held: number, size: number, transfer: FileTransfer): number {
  if (held === 0 || size === 0) return 0;
  const unit = packetUnit(transfer.isUsingRelayChannel());
  return Math.floor(Math.min(held, size - 1) / unit) * unit;
}

/**
 * Calls the sender and asks for the list; completes once the list is whole. `relayOnReconnect`:
 * a lost connection is called again through the relay.
 */
export async function openShare(
  address: ShareAddress,
  forceRelay: boolean,
  limits: Partial<ReceiveLimits> = {},
  relayOnReconnect = false,
): Promise<ShareConnection> {
  const key = await importShareKeyText(address.keyText);
  const caller: Caller = {
    address,
    forceRelay,
    key,
    limits: { ...DEFAULT_LIMITS, ...limits },
    token: newToken(),
    seenIvs: new SeenIvs(),
    relayOnReconnect,
  };
  const connection = await connect(caller);
  return new ShareConnection(connection, connection.files, caller);
}

async function connect(caller: Caller): Promise<Connection> {
  const { address, forceRelay, key, limits } = caller;
  try {
    await createWebSocket();
  } catch (error) {
    console.error("[share] Signalling connection failed:", error);
    throw new Error(SERVER_UNREACHABLE, { cause: error });
  }
  // Another connect may be under way (the page's own reconnect): its outcome is this one's.
  const until = Date.now() + limits.callMs;
  while (!connection.wsReady && connection.wsConnecting && Date.now() < until) {
    await new Promise((resume) => setTimeout(resume, CONNECT_POLL_MS));
  }
  if (!connection.wsReady) throw new Error(SERVER_UNREACHABLE);
  const session = createRtcSession(newSessionId(), null);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(SENDER_UNREACHABLE)), limits.callMs);
  });
  try {
    const channel = await Promise.race([session.call(address.sessionId, forceRelay), limit]);
    if (!channel) throw new Error(SENDER_UNREACHABLE);
    const transfer = new FileTransfer(
      channel as RTCDataChannel | RelayChannel,
      key,
      undefined,
      caller.seenIvs,
    );
    console.log("[share] Channel open, relay:", transfer.isUsingRelayChannel());
    const files = await Promise.race([listOf(transfer, caller.token), limit]);
    return { session, transfer, files };
  } catch (error) {
    session.close();
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

// 16 random bytes, base64url: what only this recipient knows of its share.
function newToken(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return btoa(String.fromCharCode(...bytes))
    .replace(/\+/g, "-")
    .replace(/\//g, "_")
    .replace(/=+$/, "");
}

function sameList(a: readonly FileInfo[], b: readonly FileInfo[]): boolean {
  return a.length === b.length && a.every((file, index) => sameFile(file, b[index]));
}

/** `writer` with its failures told as failures to save `name`. */
function savingWriter(writer: FileWriter, name: string): FileWriter {
  const saving =
    <A extends unknown[]>(step: (...args: A) => Promise<void>) =>
    (...args: A) =>
      step(...args).catch((error: unknown) => {
        throw saveErrorFor(error, name);
      });
  return {
    write: saving((chunk: Uint8Array) => writer.write(chunk)),
    close: saving(() => writer.close()),
    abort: () => writer.abort(),
  };
}

function sameFile(a: FileInfo, b: FileInfo): boolean {
  return (
    a.relativePath === b.relativePath && a.name === b.name && a.size === b.size && a.type === b.type
  );
}

function listOf(transfer: FileTransfer, token: string): Promise<FileInfo[]> {
  return new Promise((resolve, reject) => {
    const collector = new FileListCollector();
    transfer.onerror = reject;
    transfer.onprogress = () => {};
    transfer.onfilefinished = () => {};
    transfer.queryForFiles((payload) => {
      const files = collector.add(payload);
      if (files instanceof Error) reject(files);
      else if (files) resolve(files);
    }, token);
  });
}
