// The encrypted transfer over one channel. The sending end serves a list of files on
// request; the receiving end asks for the list and for files, and reports its progress,
// which is what drives the sender's progress and completion hooks.
import { RelayChannel } from "../signalling/relayChannel";
import { messageBytes, fromUtf8, type Bytes } from "./bytes";
import type { TransferChannel } from "./channel";
import { controlPacket, parseControlText, remoteErrorText, type ControlMessage } from "./control";
import type { Progress } from "./control";
import { IV_LENGTH, openEnvelope, sealEnvelope } from "./envelope";
import { ChunkReader } from "./chunkReader";
import { IncomingFile } from "./incomingFile";
import {
  fileDataPacket,
  fileInfoOf,
  fileListPacket,
  fileListPayloads,
  newFilePacket,
  parseTransferPacket,
  TransferPacketType,
  type FileInfo,
  type FileListPayload,
  type HostFile,
  type OfferedFile,
  type TransferPacket,
} from "./packets";
import { checkFileInfo, SenderRefusedError } from "./receiveLimits";
import { SeenIvs } from "./seenIvs";
import { Sequencer } from "./sequencer";
import { hostSender, isHostFile, type HostFileSend } from "./hostSend";

export const CHUNK_SIZE = 16384;
export const INTERNAL_BUFFER_MAX_SIZE = 32 * CHUNK_SIZE;
// No further read while a data channel reports more than this queued.
export const QUEUED_BYTES_CEILING = 5_000_000;
export const QUEUED_BYTES_POLL_MS = 1;
export const BUDGET_POLL_MS = 500;
// The server renews the budget as the recipient takes packets: none for this long means the
// recipient or the server has stopped, and a relay cannot resume a file.
export const RELAY_BUDGET_WAIT_MS = 30000;
export function relayStalledText(waitMs: number): string {
  return `The signalling server took no more of this share for ${Math.round(waitMs / 1000)} s. A share cannot resume: it has to be shared again.`;
}
// Relay data packets handed over and not yet taken by the host, at most.
export const RELAY_PACKETS_IN_FLIGHT = 2;
// Chunks encrypted ahead of the channel on a data channel, so that encryption overlaps with
// sending and the chunks that wait for the host leave together; bounds what is in hand to
// this many chunks (beside the reader's blocks). 4 gave 2.8 MB/s to a browser, 32 gave 4.
export const READ_AHEAD = 32;
// The receiver reports when round(received / CHUNK_SIZE) % 30 is 15, and when done.
const REPORT_PERIOD = 30;
const REPORT_PHASE = 15;

export type ListCallback = (payload: FileListPayload) => void;

// A packet that the channel refused: the channel is no longer open.
class ChannelRefusedError extends Error {
  constructor() {
    super("Connection lost");
  }
}

// The recipient sent "error": it gave up, so the file under way is not worth finishing.
class RecipientGaveUpError extends Error {
  constructor() {
    super("The recipient gave up");
  }
}

// Per file: once one packet fails, the ones already queued behind it are not sent; once the
// recipient gives up, no more chunks are read for it (a file the host sends is stopped there).
interface FileRun {
  stopped: boolean;
  recipientGaveUp: boolean;
  hostSend?: HostFileSend;
}

// A file on offer: the platform's file object, or a file that the host holds and sends.
export type ServedFile = OfferedFile | HostFile;

export class FileTransfer {
  onfilebegin?: (record: FileInfo) => void;
  onprogress?: (progress: Progress, record: FileInfo) => void;
  onfilefinished?: (record: FileInfo) => void;
  onerror?: (error: Error) => void;
  onfiledata?: (chunk: Bytes, record: FileInfo) => void;
  /** How long a packet waits for relay budget before the transfer fails. */
  relayBudgetWaitMs = RELAY_BUDGET_WAIT_MS;

  currentFile: IncomingFile | undefined;
  chunkMapIndex = 0;
  internalBufferedAmount = 0;
  __currentFileInfo: FileInfo | undefined;

  private buffer: Uint8Array | undefined;
  private files: ServedFile[] = [];
  private fileQueue: ServedFile[] = [];
  private fileLoopRunning = false;
  private currentRun: FileRun | undefined;
  // Settles the file being sent once the receiver reports it done, or the transfer fails.
  private settleCurrentFile: (() => void) | undefined;
  private connectionLostReported = false;
  private readonly sendOrder = new Sequencer();
  private readonly receiveOrder = new Sequencer();
  // The IVs of the messages received; made when the receiving end starts.
  private seenIvs: SeenIvs | undefined;
  // Set once the sender has been refused: the receiving end takes nothing more.
  private refusal: SenderRefusedError | undefined;

  constructor(
    readonly channel: TransferChannel,
    readonly key: CryptoKey,
  ) {
    console.log("[FileTransfer] Created, channel.readyState:", channel.readyState);
    // Messages must arrive as byte buffers, never as blobs.
    if (channel.binaryType !== "arraybuffer") channel.binaryType = "arraybuffer";
    channel.onclose = (event: unknown) => {
      console.log("[FileTransfer] Channel closed");
      // A relay says why it closed; a data channel's close says nothing more.
      const reason = (event as { reason?: unknown } | null)?.reason;
      this.reportConnectionLost(typeof reason === "string" && reason !== "" ? reason : undefined);
    };
    channel.onerror = (event: unknown) => {
      const error = (event as { error?: unknown } | null)?.error ?? event;
      const { name, message } = (error ?? {}) as { name?: unknown; message?: unknown };
      console.error(
        "[FileTransfer] Channel error:",
        name,
        message,
        "readyState:",
        channel.readyState,
      );
      this.reportError(toError(error));
    };
  }

  // The relay's gathering buffer: allocated on first use, reused for every file.
  get internalBuffer(): Uint8Array {
    this.buffer ??= new Uint8Array(INTERNAL_BUFFER_MAX_SIZE);
    return this.buffer;
  }

  isUsingRelayChannel(): boolean {
    return this.channel instanceof RelayChannel;
  }

  private get relayChannel(): RelayChannel | undefined {
    return this.channel instanceof RelayChannel ? this.channel : undefined;
  }

  // A relay channel always says "open"; once its session is closed (the share was left or
  // replaced) nothing sent on it is wanted any more, so it counts as closed.
  private channelState(): string {
    const session = this.relayChannel?.rtcSession as { closed?: unknown } | undefined;
    return session?.closed === true ? "closed" : this.channel.readyState;
  }

  encryptData(plaintext: Bytes): Promise<Bytes> {
    return sealEnvelope(this.key, plaintext);
  }

  decryptData(envelope: Bytes): Promise<Bytes> {
    return openEnvelope(this.key, envelope);
  }

  _constructFileDataPacketAndEncrypt(chunk: Uint8Array, index: number): Promise<Bytes> {
    return this.encryptData(fileDataPacket(chunk, index));
  }

  sendData(bytes: Bytes): boolean {
    const channel = this.channel;
    const state = this.channelState();
    if (state !== "open") {
      console.warn("[FileTransfer] Cannot send - channel not open, state:", state);
      return false;
    }
    const relay = this.relayChannel;
    if (relay) relay.dataPacketBudget -= 1;
    try {
      channel.send(bytes);
    } catch (error) {
      console.error("[FileTransfer] Send failed:", error);
      // Refused by a channel that is still open: the reason says more than a lost connection.
      if (this.channelState() === "open") throw error;
      return false;
    }
    return true;
  }

  // ---- sending end ----

  serveFiles(files: readonly ServedFile[]): void {
    console.log(
      "[FileTransfer] serveFiles called, channel.readyState:",
      this.channel.readyState,
      "files:",
      files.length,
    );
    this.files = [...files];
    this.channel.addEventListener("message", (event) => this.serve(event.data));
  }

  // Files go one at a time: a request that comes while one is being sent waits until the
  // receiver has reported it done, so that every report is credited to its own file.
  sendFile(file: ServedFile): void {
    this.fileQueue.push(file);
    if (this.fileLoopRunning) {
      console.log("[FileTransfer] Queued until the current file is done:", file.name);
      return;
    }
    void this.runFileQueue();
  }

  async queueData(chunk: Uint8Array): Promise<void> {
    if (!this.isUsingRelayChannel()) {
      const index = this.chunkMapIndex++;
      if (!(await this.post(this._constructFileDataPacketAndEncrypt(chunk, index)))) {
        throw new ChannelRefusedError();
      }
      return;
    }
    await this.waitForBudget();
    if (this.internalBufferedAmount + chunk.byteLength >= INTERNAL_BUFFER_MAX_SIZE) {
      await this._sendQueuedData();
    }
    this._queueData(chunk);
  }

  _queueData(chunk: Uint8Array): void {
    if (this.internalBufferedAmount + chunk.byteLength > INTERNAL_BUFFER_MAX_SIZE) {
      throw new Error("Buffer overflow");
    }
    this.internalBuffer.set(chunk, this.internalBufferedAmount);
    this.internalBufferedAmount += chunk.byteLength;
  }

  async _sendQueuedData(): Promise<void> {
    if (!this.isUsingRelayChannel()) return;
    // The packet holds its own copy, so the buffer can take the next chunks at once.
    const gathered = this.internalBuffer.subarray(0, this.internalBufferedAmount);
    const plaintext = fileDataPacket(gathered, this.chunkMapIndex);
    this.chunkMapIndex += 1;
    this.internalBufferedAmount = 0;
    const envelope = this.encryptData(plaintext);
    await this.relayChannel?.whenInFlightAtMost(RELAY_PACKETS_IN_FLIGHT - 1);
    if (!(await this.post(envelope))) throw new ChannelRefusedError();
  }

  private serve(data: unknown): void {
    const work = (async () => {
      const bytes = messageBytes(data);
      console.log(
        "[FileTransfer] Received message, size:",
        bytes.byteLength,
        "readyState:",
        this.channel.readyState,
      );
      console.log("[FileTransfer] Decrypting...");
      const plaintext = await this.decryptData(bytes);
      console.log("[FileTransfer] Decrypted, length:", plaintext.byteLength);
      const text = fromUtf8(plaintext);
      console.log("[FileTransfer] Decoded:", text);
      const message = parseControlText(text);
      console.log("[FileTransfer] Parsed, type:", message.type);
      return message;
    })().catch((error: unknown) => {
      console.error("[FileTransfer] Failed to decrypt/parse message:", error);
      this.reportError(toError(error));
      return undefined;
    });
    this.receiveOrder
      .run(work, (message) => message && this.act(message))
      .catch((error: unknown) => console.error("[FileTransfer] Handler failed:", error));
  }

  private act(message: Record<string, unknown>): void {
    switch (message.type) {
      case "progress": {
        const record = this.__currentFileInfo;
        if (record === undefined) {
          console.warn("[FileTransfer] Progress before any file, ignored");
          return;
        }
        const done = message.done === true;
        this.onprogress?.({ now: Number(message.now), max: Number(message.max), done }, record);
        if (done) {
          this.onfilefinished?.(record);
          this.settleCurrentFile?.();
        }
        return;
      }
      case "error":
        this.stopSending();
        this.reportError(new Error(remoteErrorText(message.message)));
        return;
      case "list":
        this.sendList();
        return;
      case "download": {
        const index = message.index;
        if (typeof index === "number" && Number.isInteger(index) && index >= 0) {
          const file = this.files[index];
          if (file !== undefined) this.sendFile(file);
        }
        return;
      }
    }
  }

  private sendList(): void {
    const records = this.files.map(fileInfoOf);
    const text = JSON.stringify(records);
    console.log("[FileTransfer] Building file list for", records.length, "files");
    console.log("[FileTransfer] File list JSON size:", text.length, "bytes");
    const payloads = fileListPayloads(text);
    if (payloads.length === 1) {
      const envelope = this.encryptData(fileListPacket(payloads[0]));
      this.post(envelope, (bytes) =>
        console.log("[FileTransfer] Sending file list, size:", bytes.length),
      ).then(
        (sent) => sent || this.reportConnectionLost(),
        (error: unknown) => {
          console.error("[FileTransfer] Failed to encrypt/send file list:", error);
          this.reportError(toError(error));
        },
      );
      return;
    }
    console.log("[FileTransfer] File list too large, sending in chunks");
    payloads.forEach((payload, index) => {
      const envelope = this.encryptData(fileListPacket(payload));
      this.post(envelope, () =>
        console.log("[FileTransfer] Sending file list chunk", index + 1, "/", payloads.length),
      ).then(
        (sent) => sent || this.reportConnectionLost(),
        (error: unknown) => {
          console.error("[FileTransfer] Failed to send chunk:", error);
          this.reportError(toError(error));
        },
      );
    });
  }

  private async runFileQueue(): Promise<void> {
    this.fileLoopRunning = true;
    for (let file = this.fileQueue.shift(); file; file = this.fileQueue.shift()) {
      const reportedDone = new Promise<void>((resolve) => (this.settleCurrentFile = resolve));
      const run: FileRun = { stopped: false, recipientGaveUp: false };
      this.currentRun = run;
      try {
        await this.sendOneFile(file, run);
        await reportedDone;
      } catch (error) {
        console.error("[FileTransfer] Sending stopped:", error);
        // The recipient's own error has been reported, and has dropped the requests before it.
        if (error instanceof RecipientGaveUpError) continue;
        // The transfer has failed: requests behind this file are dropped with it.
        this.fileQueue.length = 0;
        if (error instanceof ChannelRefusedError) this.reportConnectionLost();
        else this.reportError(toError(error));
      }
    }
    this.currentRun = undefined;
    this.settleCurrentFile = undefined;
    this.fileLoopRunning = false;
  }

  // The file under way stops at its next chunk and the requests waiting behind it are
  // dropped; a request that comes later is served afresh.
  private stopSending(): void {
    this.fileQueue.length = 0;
    if (this.currentRun) {
      this.currentRun.recipientGaveUp = true;
      this.currentRun.hostSend?.stop();
    }
    this.settleCurrentFile?.();
  }

  private async sendOneFile(file: ServedFile, run: FileRun): Promise<void> {
    this.chunkMapIndex = 0;
    this.internalBufferedAmount = 0;
    const record = fileInfoOf(file);
    this.onfilebegin?.(record);
    if (isHostFile(file)) {
      await this.sendThroughHost(file, record, run);
      return;
    }
    const sent = await this.post(this.encryptData(newFilePacket(record)), () => {
      this.__currentFileInfo = record;
    });
    if (!sent) throw new ChannelRefusedError();
    if (this.isUsingRelayChannel()) await this.sendOverRelay(file, run);
    else await this.sendOverDataChannel(file, run);
  }

  // The host reads, seals and sends the file's packets, newFile included; they leave after
  // everything this transfer has handed to the channel so far.
  private async sendThroughHost(file: HostFile, record: FileInfo, run: FileRun): Promise<void> {
    const sender = hostSender();
    if (!sender) throw new Error(`${file.name} can only be sent by the application`);
    await this.sendOrder.run(Promise.resolve(), () => undefined);
    if (run.recipientGaveUp) throw new RecipientGaveUpError();
    if (this.channelState() !== "open") throw new ChannelRefusedError();
    this.__currentFileInfo = record;
    const send = sender.send(this.channel, this.key, file);
    run.hostSend = send;
    try {
      await send.done;
    } catch (error) {
      if (run.recipientGaveUp) throw new RecipientGaveUpError();
      if (this.connectionLostReported || toError(error).message === "Connection lost") {
        throw new ChannelRefusedError();
      }
      throw error;
    } finally {
      run.hostSend = undefined;
    }
  }

  // One packet per chunk. Up to READ_AHEAD chunks are encrypted while earlier ones wait for
  // their turn; reading pauses while the channel holds too much.
  private async sendOverDataChannel(file: OfferedFile, run: FileRun): Promise<void> {
    const reader = new ChunkReader(file, CHUNK_SIZE);
    const pending: Promise<void>[] = [];
    let first = true;
    while (first || reader.offset < reader.size) {
      if (run.recipientGaveUp) throw new RecipientGaveUpError();
      // A closed channel keeps reporting what it still held: stop looking.
      if (this.channelState() !== "open") throw new ChannelRefusedError();
      if (this.queuedAboveCeiling()) {
        if (pending.length > 0) await pending.shift();
        else await sleep(QUEUED_BYTES_POLL_MS);
        continue;
      }
      // An empty file still sends one, empty, data packet.
      const chunk = (await reader.next()) ?? new Uint8Array(0);
      const index = this.chunkMapIndex++;
      const sent = this.postForRun(this._constructFileDataPacketAndEncrypt(chunk, index), run);
      sent.catch(ignore);
      pending.push(sent);
      first = false;
      if (pending.length >= READ_AHEAD) await pending.shift();
    }
    for (const sent of pending) await sent;
  }

  // Chunks are gathered into one packet of up to 31 full chunks; the end of the file sends
  // the rest. At most RELAY_PACKETS_IN_FLIGHT packets are on their way to the host.
  private async sendOverRelay(file: OfferedFile, run: FileRun): Promise<void> {
    const reader = new ChunkReader(file, CHUNK_SIZE);
    for (let chunk = await reader.next(); chunk; chunk = await reader.next()) {
      if (run.recipientGaveUp) throw new RecipientGaveUpError();
      await this.queueData(chunk);
    }
    await this._sendQueuedData();
  }

  private queuedAboveCeiling(): boolean {
    this.channel.calculateBufferedAmount?.();
    return this.channel.bufferedAmount > QUEUED_BYTES_CEILING;
  }

  // Like post, but a failed or refused packet stops the packets of its file queued behind
  // it. Decided when the send path reaches each packet, so it follows their order.
  private async postForRun(envelope: Promise<Bytes>, run: FileRun): Promise<void> {
    const outcome = envelope.then(
      (bytes) => ({ bytes }),
      (error: unknown) => ({ error }),
    );
    const sent = await this.sendOrder.run(outcome, async (result) => {
      if (run.stopped) return false;
      if ("error" in result) {
        run.stopped = true;
        throw result.error;
      }
      const taken = await this.deliver(result.bytes).catch((error: unknown) => {
        run.stopped = true;
        throw error;
      });
      if (!taken) run.stopped = true;
      return taken;
    });
    if (!sent) throw new ChannelRefusedError();
  }

  // ---- receiving end ----

  queryForFiles(onlist: ListCallback): void {
    this.seenIvs ??= new SeenIvs();
    this.currentFile = this.newIncomingFile();
    this.channel.addEventListener("message", (event) => this.receive(event.data, onlist));
    this.sendControl({ type: "list" });
  }

  requestFile(index: number): void {
    this.sendControl({ type: "download", index });
  }

  private newIncomingFile(): IncomingFile {
    return new IncomingFile(
      (chunk, record) => this.onfiledata?.(chunk, record),
      (progress, record) => {
        this.onprogress?.(progress, record);
        const step = Math.round(progress.now / CHUNK_SIZE) % REPORT_PERIOD;
        if (step === REPORT_PHASE || progress.done) {
          this.sendControl({ type: "progress", ...progress });
        }
      },
      (record) => {
        this.onfilefinished?.(record);
        this.currentFile = this.newIncomingFile();
      },
    );
  }

  private receive(data: unknown, onlist: ListCallback): void {
    const work = (async () => {
      const envelope = messageBytes(data);
      const plaintext = await this.decryptData(envelope);
      // Every message is sealed under a fresh IV: one seen before is a replay.
      if (!this.seenIvs?.add(envelope.subarray(0, IV_LENGTH))) {
        throw new SenderRefusedError("a message that it had sent before");
      }
      return parseTransferPacket(plaintext);
    })();
    const packet = work.catch((error: unknown) => {
      if (error instanceof SenderRefusedError) {
        this.refuseSender(error);
        return undefined;
      }
      console.error("[FileTransfer] Failed to decrypt in queryForFiles:", error);
      this.reportError(toError(error));
      return undefined;
    });
    this.receiveOrder
      .run(packet, (value) => value && this.handlePacket(value, onlist))
      .catch((error: unknown) => console.error("[FileTransfer] Handler failed:", error));
  }

  private handlePacket(packet: TransferPacket, onlist: ListCallback): void {
    if (this.refusal) return;
    switch (packet.type) {
      case TransferPacketType.newFile: {
        const record = checkFileInfo(packet.record);
        if (record instanceof Error) return this.refuseSender(record);
        let file = this.currentFile ?? this.newIncomingFile();
        // Files come one at a time, each once the one before was reported done.
        if (file.isFileInfoSet() && !file.isFileTransferDone()) {
          return this.refuseSender(new SenderRefusedError("a new file before the last was whole"));
        }
        if (file.isFileTransferDone()) file = this.newIncomingFile();
        this.currentFile = file;
        const refused = file.setFileInfo(record);
        if (refused) return this.refuseSender(refused);
        file.handleChunkMap();
        if (file.bytesRecieved > 0) file.checkProgress();
        return;
      }
      case TransferPacketType.fileData: {
        const file = (this.currentFile ??= this.newIncomingFile());
        const refused = file.setChunkMap(packet.index, packet.chunk);
        if (refused) this.refuseSender(refused);
        return;
      }
      case TransferPacketType.fileList:
        onlist(packet.payload);
        return;
    }
  }

  // The sender broke the rules: nothing more it sends is taken, and it is told why.
  private refuseSender(error: SenderRefusedError): void {
    if (this.refusal) return;
    this.refusal = error;
    console.error("[FileTransfer] Refusing the sender:", error.message);
    this.sendControl({ type: "error", message: error.message });
    this.reportError(error);
  }

  private sendControl(message: ControlMessage): void {
    this.post(this.encryptData(controlPacket(message))).then(
      (sent) => sent || this.reportConnectionLost(),
      (error: unknown) => {
        console.error("[FileTransfer] Failed to send control message:", error);
        this.reportError(toError(error));
      },
    );
  }

  // ---- shared ----

  // The one send path: envelopes leave in the order in which they were made, each after
  // the relay budget allows it. Resolves with whether the channel took the envelope.
  private post(envelope: Promise<Bytes>, onSend?: (bytes: Bytes) => void): Promise<boolean> {
    return this.sendOrder.run(envelope, (bytes) => this.deliver(bytes, onSend));
  }

  private async deliver(bytes: Bytes, onSend?: (bytes: Bytes) => void): Promise<boolean> {
    if (this.isUsingRelayChannel()) await this.waitForBudget();
    onSend?.(bytes);
    return this.sendData(bytes);
  }

  private async waitForBudget(): Promise<void> {
    const relay = this.relayChannel;
    const since = Date.now();
    while (relay !== undefined && relay.dataPacketBudget <= 0 && this.channelState() === "open") {
      if (Date.now() - since >= this.relayBudgetWaitMs) {
        throw new Error(relayStalledText(this.relayBudgetWaitMs));
      }
      await sleep(BUDGET_POLL_MS);
    }
  }

  private reportError(error: Error): void {
    this.onerror?.(error);
  }

  // Once per transfer: the close event and the refusals that follow it are one loss.
  private reportConnectionLost(message = "Connection lost"): void {
    if (this.connectionLostReported) return;
    this.connectionLostReported = true;
    // Nothing more will be sent: requests still waiting go with the connection.
    this.fileQueue.length = 0;
    this.currentRun?.hostSend?.stop();
    this.settleCurrentFile?.();
    this.reportError(new Error(message));
  }
}

function toError(value: unknown): Error {
  if (value instanceof Error) return value;
  const message = (value as { message?: unknown } | null)?.message;
  return new Error(typeof message === "string" && message !== "" ? message : "Connection lost");
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function ignore(): void {}
