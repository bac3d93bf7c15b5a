// The encrypted transfer over one channel, both of its ends: the sending end (fileSender.ts)
// serves a list of files on request; the receiving end (fileReceiver.ts) asks for the list
// and for files, and reports its progress, which drives the sender's progress and completion
// hooks. This class holds what the two share (transferLine.ts): the channel, whichever kind
// it is (channel.ts), the key, the host's sender of the files it holds (where there is a
// host), and the one send path on which every packet leaves.
//
// The desktop window only sends: its build leaves the receiving end out
// (__SKIFFLY_RECEIVING_END__ is false there, see vite.config.ts), 7 % of its script. The share
// page and the tests build it in.
import { type Bytes } from "./bytes";
import type { TransferChannel } from "./channel";
import type { Progress } from "./control";
import { openEnvelope, sealEnvelope } from "./envelope";
import { FileReceiver, type ListCallback } from "./fileReceiver";
import { FileSender, type ServedFile } from "./fileSender";
import type { HostSender } from "./hostSend";
import type { IncomingFile } from "./incomingFile";
import type { FileInfo } from "./packets";
import { RELAY_BUDGET_WAIT_MS } from "./relayLink";
import type { SeenIvs } from "./seenIvs";
import { Sequencer } from "./sequencer";
import { transferChannelOf, type RawChannel } from "./transferChannelOf";
import {
  ConnectionLostError,
  toError,
  type TransferHooks,
  type TransferLine,
} from "./transferLine";

export { CHUNK_SIZE, INTERNAL_BUFFER_MAX_SIZE } from "./sizes";
export { READ_AHEAD, type ServedFile } from "./fileSender";
export { RELAY_BUDGET_WAIT_MS, relayStalledText } from "./relayLink";
export type { ListCallback } from "./fileReceiver";

declare const __SKIFFLY_RECEIVING_END__: boolean;

export class FileTransfer implements TransferLine, TransferHooks {
  onfilebegin?: (record: FileInfo) => void;
  onprogress?: (progress: Progress, record: FileInfo) => void;
  onfilefinished?: (record: FileInfo) => void;
  onerror?: (error: Error) => void;
  onfiledata?: (chunk: Bytes, record: FileInfo) => void;
  onfilestart?: (record: FileInfo, start: number) => void;
  /**
   * The sending end: the connection was lost while the recipient could still resume. Called
   * instead of `onerror`; the share waits for the recipient to call again.
   */
  ondropped?: (reason: string) => void;
  /** The share waits for its recipient to come back (set by the share's owner). */
  onwaiting?: (reason: string) => void;
  /** The recipient came back: the share goes on on `next`. */
  onresumed?: (next: FileTransfer) => void;

  /** What the transfer sends on and receives from, whichever kind of channel it is. */
  readonly link: TransferChannel;
  readonly hooks: TransferHooks = this;
  readonly sendOrder = new Sequencer();
  readonly receiveOrder = new Sequencer();
  connectionLostReported = false;
  /** The files the recipient has reported whole; a resumed share's transfers share it. */
  sentFiles = new Set<unknown>();
  /** How long a packet waits for relay budget before the transfer fails. */
  relayBudgetWaitMs = RELAY_BUDGET_WAIT_MS;
  /** The sending end keeps the share open across a lost connection for a recipient that asks. */
  offersResume = false;
  /** Whether a recipient whose list request carries `token` is served; by default any is. */
  admitRecipient: (token: string | undefined) => boolean = () => true;

  private readonly sender = new FileSender(this);
  private readonly receiver: FileReceiver | undefined;

  /** `seenIvs`: the IVs already received by the share this transfer resumes. */
  constructor(
    readonly channel: RawChannel,
    readonly key: CryptoKey,
    readonly hostSender?: HostSender,
    seenIvs?: SeenIvs,
  ) {
    this.receiver = __SKIFFLY_RECEIVING_END__ ? new FileReceiver(this, seenIvs) : undefined;
    console.log("[FileTransfer] Created, channel.readyState:", channel.readyState);
    const link = transferChannelOf(channel, () => this.relayBudgetWaitMs);
    this.link = link;
    link.watch(
      (reason) => {
        console.log("[FileTransfer] Channel closed");
        // After the messages that came before the close: a done report still being
        // decrypted counts first, so a share that was finished stays finished.
        void this.receiveOrder.run(Promise.resolve(), () => this.reportConnectionLost(reason));
      },
      (event) => {
        const error = (event as { error?: unknown } | null)?.error ?? event;
        const { name, message } = (error ?? {}) as { name?: unknown; message?: unknown };
        console.error(
          "[FileTransfer] Channel error:",
          name,
          message,
          "readyState:",
          link.readyState,
        );
        this.reportError(toError(error));
      },
    );
  }

  // ---- the sending end ----

  serveFiles(files: readonly ServedFile[]): void {
    this.sender.serveFiles(files);
  }

  sendFile(file: ServedFile): void {
    this.sender.sendFile(file);
  }

  /** The files this transfer serves. */
  get servedFiles(): readonly ServedFile[] {
    return this.sender.served;
  }

  queueData(chunk: Uint8Array): Promise<void> {
    return this.sender.queueData(chunk);
  }

  _queueData(chunk: Uint8Array): void {
    this.sender._queueData(chunk);
  }

  _sendQueuedData(): Promise<void> {
    return this.sender._sendQueuedData();
  }

  _constructFileDataPacketAndEncrypt(chunk: Uint8Array, index: number): Promise<Bytes> {
    return this.sender._constructFileDataPacketAndEncrypt(chunk, index);
  }

  get chunkMapIndex(): number {
    return this.sender.chunkMapIndex;
  }

  get internalBuffer(): Uint8Array {
    return this.sender.internalBuffer;
  }

  get internalBufferedAmount(): number {
    return this.sender.internalBufferedAmount;
  }

  get __currentFileInfo(): FileInfo | undefined {
    return this.sender.__currentFileInfo;
  }

  // ---- the receiving end ----

  /** `resume`: the recipient's token, which offers the sender to resume the share. */
  queryForFiles(onlist: ListCallback, resume?: string): void {
    this.receivingEnd().queryForFiles(onlist, resume);
  }

  /** `offset` is sent only to a sender that resumes. */
  requestFile(index: number, offset = 0): void {
    this.receivingEnd().requestFile(index, offset);
  }

  /** The sender said that it resumes. */
  get senderResumes(): boolean {
    return this.receiver?.senderResumes ?? false;
  }

  get currentFile(): IncomingFile | undefined {
    return this.receiver?.currentFile;
  }

  private receivingEnd(): FileReceiver {
    if (this.receiver) return this.receiver;
    throw new Error("This page was built without the receiving end of a transfer");
  }

  // ---- shared ----

  // The relay is the channel that gathers chunks into large packets.
  isUsingRelayChannel(): boolean {
    return this.link.gathersChunks;
  }

  encryptData(plaintext: Bytes): Promise<Bytes> {
    return sealEnvelope(this.key, plaintext);
  }

  decryptData(envelope: Bytes): Promise<Bytes> {
    return openEnvelope(this.key, envelope);
  }

  sendData(bytes: Bytes): boolean {
    const state = this.link.readyState;
    if (state !== "open") {
      console.warn("[FileTransfer] Cannot send - channel not open, state:", state);
      return false;
    }
    try {
      // On the relay this also takes one packet off the budget.
      this.link.send(bytes);
    } catch (error) {
      console.error("[FileTransfer] Send failed:", error);
      // Refused by a channel that is still open: the reason says more than a lost connection.
      if (this.link.readyState === "open") throw error;
      return false;
    }
    return true;
  }

  // The one send path: envelopes leave in the order in which they were made, each once the
  // channel is writable. Resolves with whether the channel took the envelope.
  post(envelope: Promise<Bytes>, onSend?: (bytes: Bytes) => void): Promise<boolean> {
    return this.sendOrder.run(envelope, (bytes) => this.deliver(bytes, onSend));
  }

  async deliver(bytes: Bytes, onSend?: (bytes: Bytes) => void): Promise<boolean> {
    await this.link.whenWritable();
    onSend?.(bytes);
    return this.sendData(bytes);
  }

  reportError(error: Error): void {
    this.onerror?.(error);
  }

  // Once per transfer: the close event and the refusals that follow it are one loss.
  reportConnectionLost(message = "Connection lost"): void {
    if (this.connectionLostReported) return;
    this.connectionLostReported = true;
    // Nothing more will be sent: requests still waiting go with the connection.
    this.sender.connectionLost();
    if (this.sender.resuming && !this.sender.allSent && this.ondropped) this.ondropped(message);
    else this.reportError(new ConnectionLostError(message));
  }
}
