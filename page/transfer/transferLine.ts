// What the two ends of a transfer share: the channel, the key, the one send path (envelopes
// leave in the order in which they were made, each once the channel is writable), the order
// in which received messages are handled, the owner's hooks and its error reports.
// FileTransfer provides it to its sending end (fileSender.ts) and receiving end
// (fileReceiver.ts).
import type { Bytes } from "./bytes";
import type { TransferChannel } from "./channel";
import type { Progress } from "./control";
import type { HostSender } from "./hostSend";
import type { FileInfo } from "./packets";
import type { Sequencer } from "./sequencer";

/** The owner's hooks, looked up when called. */
export interface TransferHooks {
  onfilebegin?: (record: FileInfo) => void;
  onprogress?: (progress: Progress, record: FileInfo) => void;
  onfilefinished?: (record: FileInfo) => void;
  onfiledata?: (chunk: Bytes, record: FileInfo) => void;
  /** The receiving end: the file's data starts at byte `start` (0 unless it resumes). */
  onfilestart?: (record: FileInfo, start: number) => void;
}

export interface TransferLine {
  readonly link: TransferChannel;
  readonly key: CryptoKey;
  /** Sends the files that the host holds; none where the page runs without the host. */
  readonly hostSender?: HostSender;
  readonly hooks: TransferHooks;
  readonly sendOrder: Sequencer;
  readonly receiveOrder: Sequencer;
  readonly connectionLostReported: boolean;
  /** The files the recipient has reported whole, over every connection of the share. */
  readonly sentFiles: Set<unknown>;
  /** The sending end keeps the share open across a lost connection for a recipient that asks. */
  readonly offersResume: boolean;
  /**
   * Whether the recipient whose list request carries `token` (none from a recipient that does
   * not resume) is served.
   */
  admitRecipient(token: string | undefined): boolean;
  encryptData(plaintext: Bytes): Promise<Bytes>;
  decryptData(envelope: Bytes): Promise<Bytes>;
  /** Queues an envelope on the send path; resolves with whether the channel took it. */
  post(envelope: Promise<Bytes>, onSend?: (bytes: Bytes) => void): Promise<boolean>;
  /** Hands an envelope whose turn has come to the channel once it is writable. */
  deliver(bytes: Bytes, onSend?: (bytes: Bytes) => void): Promise<boolean>;
  reportError(error: Error): void;
  /** Once per transfer: the channel is gone (`message` says why, when known). */
  reportConnectionLost(message?: string): void;
}

/** The channel closed or failed: the transfer cannot go on on it. */
export class ConnectionLostError extends Error {
  constructor(message = "Connection lost") {
    super(message);
    this.name = "ConnectionLostError";
  }
}

export function toError(value: unknown): Error {
  if (value instanceof Error) return value;
  const message = (value as { message?: unknown } | null)?.message;
  return new Error(typeof message === "string" && message !== "" ? message : "Connection lost");
}
