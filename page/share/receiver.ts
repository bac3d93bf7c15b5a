// The recipient's end of a share: reach the sender through the signalling server, open a
// channel (direct first, the relay when allowed or forced), then fetch the list and every
// file in order, handing each file's bytes to a sink as they arrive.
import { createWebSocket } from "../signalling/connection";
import type { RelayChannel } from "../signalling/relayChannel";
import { createRtcSession } from "../signalling/registry";
import type { RtcSession } from "../signalling/rtcSession";
import { controlPacket } from "../transfer/control";
import { FileTransfer } from "../transfer/fileTransfer";
import { FileListCollector } from "../transfer/fileListCollector";
import type { FileInfo } from "../transfer/packets";
import { newSessionId } from "../transfer/quickShare";
import { SenderRefusedError } from "../transfer/receiveLimits";
import { importShareKeyText } from "../transfer/shareKey";
import type { ShareAddress } from "./link";
import { saveErrorFor, SaveError } from "./saveError";

/** Limits, in milliseconds; tests shorten them. */
export interface ReceiveLimits {
  /** From the first offer to an open channel (the relay fallback alone takes over 8 s). */
  callMs: number;
  /** Silence from the sender while a file is awaited. */
  stallMs: number;
}

export const DEFAULT_LIMITS: ReceiveLimits = { callMs: 30000, stallMs: 30000 };

export const SERVER_UNREACHABLE = "The signalling server could not be reached.";
export const SENDER_UNREACHABLE =
  "The sender could not be reached. The share may have ended or been replaced.";
export const SENDER_STALLED = "The sender stopped responding.";
export const CANCELED = "Canceled";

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
}

export class ShareConnection {
  /** Set when the transfer fails while no file is being received and before the last one. */
  onerror?: (error: Error) => void;

  private fail: ((error: Error) => void) | undefined;
  private canceled = false;
  // Every file arrived whole: the sender closing its channel afterwards is the share's end.
  private complete = false;
  private lastHeard = Date.now();

  constructor(
    readonly session: RtcSession,
    readonly transfer: FileTransfer,
    readonly files: FileInfo[],
    private readonly limits: ReceiveLimits,
  ) {
    transfer.onerror = (error) => {
      if (this.fail) this.fail(error);
      else if (this.complete) console.log("[share] After the last file:", error.message);
      else if (!this.canceled) this.onerror?.(error);
    };
    transfer.channel.addEventListener("message", () => (this.lastHeard = Date.now()));
  }

  get relay(): boolean {
    return this.transfer.isUsingRelayChannel();
  }

  /** Requests the files one after another; each is written whole or dropped. */
  // A failure to save ends the share, and the sender is told why.
  async receiveAll(sink: FileSink, hooks: ReceiveHooks = {}): Promise<void> {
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
        try {
          await this.receiveFile(index, writer, hooks);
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

  private async receiveFile(index: number, writer: FileWriter, hooks: ReceiveHooks) {
    const transfer = this.transfer;
    const expected = this.files[index];
    let written = 0;
    let writes = Promise.resolve();
    let watchdog: ReturnType<typeof setInterval> | undefined;
    const finished = new Promise<void>((resolve, reject) => {
      this.fail = reject;
      transfer.onfiledata = (chunk, record) => {
        // What arrives must be the file that was asked for, and no longer than listed.
        if (!sameFile(record, expected)) {
          reject(new SenderRefusedError(`a file other than the one asked for (${expected.name})`));
          return;
        }
        written += chunk.byteLength;
        if (written > expected.size) {
          reject(new SenderRefusedError(`more than the ${expected.size} bytes it listed`));
          return;
        }
        writes = writes.then(() => writer.write(chunk));
        writes.catch(reject);
      };
      transfer.onprogress = (progress) => hooks.onprogress?.(index, progress.now, progress.max);
      transfer.onfilefinished = (record) => {
        if (sameFile(record, expected)) resolve();
        else
          reject(new SenderRefusedError(`a file other than the one asked for (${expected.name})`));
      };
      this.lastHeard = Date.now();
      watchdog = setInterval(
        () => {
          if (Date.now() - this.lastHeard > this.limits.stallMs) reject(new Error(SENDER_STALLED));
        },
        Math.min(1000, this.limits.stallMs),
      );
    });
    try {
      transfer.requestFile(index);
      await finished;
      await writes;
    } finally {
      clearInterval(watchdog);
      this.fail = undefined;
      transfer.onfiledata = undefined;
      transfer.onprogress = () => {};
      transfer.onfilefinished = () => {};
    }
  }

  /** Tells the sender that the recipient gave up, and stops the file under way. */
  async cancel(): Promise<void> {
    if (this.canceled) return;
    this.canceled = true;
    this.fail?.(new Error(CANCELED));
    const envelope = await this.transfer.encryptData(
      controlPacket({ type: "error", message: "cancel" }),
    );
    this.transfer.sendData(envelope);
  }

  close(): void {
    this.session.close();
  }
}

/** Calls the sender and asks for the list; completes once the list is whole. */
export async function openShare(
  address: ShareAddress,
  forceRelay: boolean,
  limits: ReceiveLimits = DEFAULT_LIMITS,
): Promise<ShareConnection> {
  const key = await importShareKeyText(address.keyText);
  try {
    await createWebSocket();
  } catch (error) {
    console.error("[share] Signalling connection failed:", error);
    throw new Error(SERVER_UNREACHABLE, { cause: error });
  }
  const session = createRtcSession(newSessionId(), null);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(SENDER_UNREACHABLE)), limits.callMs);
  });
  try {
    const channel = await Promise.race([session.call(address.sessionId, forceRelay), limit]);
    if (!channel) throw new Error(SENDER_UNREACHABLE);
    const transfer = new FileTransfer(channel as RTCDataChannel | RelayChannel, key);
    console.log("[share] Channel open, relay:", transfer.isUsingRelayChannel());
    const files = await Promise.race([listOf(transfer), limit]);
    return new ShareConnection(session, transfer, files, limits);
  } catch (error) {
    session.close();
    throw error;
  } finally {
    clearTimeout(timer);
  }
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

function listOf(transfer: FileTransfer): Promise<FileInfo[]> {
  return new Promise((resolve, reject) => {
    const collector = new FileListCollector();
    transfer.onerror = reject;
    transfer.onprogress = () => {};
    transfer.onfilefinished = () => {};
    transfer.queryForFiles((payload) => {
      const files = collector.add(payload);
      if (files instanceof Error) reject(files);
      else if (files) resolve(files);
    });
  });
}
