// The sending end of a transfer: serves the file list on request and sends each file that
// the receiver asks for, one at a time. A chunk's way out: read from the file (ChunkReader)
// once the channel has room for data, sealed into a fileData packet (one per chunk, or
// gathered into one of up to 31 chunks where the channel gathers), put on the line's send
// path in creation order, handed to the channel once it is writable. A file the host holds
// is read, sealed and sent by the host instead (hostSend.ts).
import type { HostFile } from "../host/files";
import { RELAY_LOST, RELAY_PEER_LEFT } from "../signalling/relayChannel";
import { messageBytes, fromUtf8, type Bytes } from "./bytes";
import { parseControlText, remoteErrorText } from "./control";
import { ChunkReader } from "./chunkReader";
import { isHostFile, type HostFileSend } from "./hostSend";
import {
  fileDataPacket,
  fileInfoOf,
  fileListPacket,
  fileListPayloads,
  newFilePacket,
  resumesPacket,
  type FileInfo,
  type OfferedFile,
} from "./packets";
import { RelayStalledError, saysRelayStalled } from "./relayLink";
import { CHUNK_SIZE, INTERNAL_BUFFER_MAX_SIZE, SEND_AHEAD, packetUnit } from "./sizes";
import { toError, type TransferLine } from "./transferLine";

// Chunks encrypted ahead of the channel on a data channel, so that encryption overlaps with
// sending and the chunks that wait for the host leave together; bounds what is in hand to
// this many chunks (beside the reader's blocks). 4 gave 2.8 MB/s to a browser, 32 gave 4.
export const READ_AHEAD = 32;

// A packet that the channel refused: the channel is no longer open (`reason` says why).
class ChannelRefusedError extends Error {
  constructor(reason = "Connection lost") {
    super(reason);
  }
}

// What the host's stream says when the channel under it is gone.
const LOST_TEXTS = new Set(["Connection lost", RELAY_LOST, RELAY_PEER_LEFT]);
const saysLost = (message: string) => LOST_TEXTS.has(message) || saysRelayStalled(message);

// The recipient sent "error": it gave up, so the file under way is not worth finishing.
class RecipientGaveUpError extends Error {
  constructor() {
    super("The recipient gave up");
  }
}

// Per file: once one packet fails, the ones already queued behind it are not sent; once the
// recipient gives up, no more chunks are read for it (a file the host sends is stopped there).
interface FileRun {
  file: ServedFile;
  stopped: boolean;
  recipientGaveUp: boolean;
  hostSend?: HostFileSend;
}

// A file on offer: the platform's file object, or a file that the host holds and sends.
export type ServedFile = OfferedFile | HostFile;

export class FileSender {
  chunkMapIndex = 0;
  internalBufferedAmount = 0;
  __currentFileInfo: FileInfo | undefined;

  private buffer: Uint8Array | undefined;
  private files: ServedFile[] = [];
  private fileQueue: { file: ServedFile; offset: number }[] = [];
  private fileLoopRunning = false;
  private currentRun: FileRun | undefined;
  // Settles the file being sent once the receiver reports it done, or the transfer fails.
  private settleCurrentFile: (() => void) | undefined;
  /** The recipient offered to resume and this sender said it does: offsets are honoured. */
  resuming = false;

  /** Every file served has been reported whole by the recipient. */
  get allSent(): boolean {
    return this.files.every((file) => this.line.sentFiles.has(file));
  }

  constructor(private readonly line: TransferLine) {}

  get served(): readonly ServedFile[] {
    return this.files;
  }

  // The relay's gathering buffer: allocated on first use, reused for every file.
  get internalBuffer(): Uint8Array {
    this.buffer ??= new Uint8Array(INTERNAL_BUFFER_MAX_SIZE);
    return this.buffer;
  }

  _constructFileDataPacketAndEncrypt(chunk: Uint8Array, index: number): Promise<Bytes> {
    return this.line.encryptData(fileDataPacket(chunk, index));
  }

  /** The channel is gone: requests still waiting go with it, the file under way stops. */
  connectionLost(): void {
    this.fileQueue.length = 0;
    this.currentRun?.hostSend?.stop();
    this.settleCurrentFile?.();
  }

  serveFiles(files: readonly ServedFile[]): void {
    console.log(
      "[FileTransfer] serveFiles called, channel.readyState:",
      this.line.link.readyState,
      "files:",
      files.length,
    );
    this.files = [...files];
    this.line.link.addMessageListener((data) => this.serve(data));
  }

  // Files go one at a time: a request that comes while one is being sent waits until the
  // receiver has reported it done, so that every report is credited to its own file.
  sendFile(file: ServedFile, offset = 0): void {
    this.fileQueue.push({ file, offset });
    if (this.fileLoopRunning) {
      console.log("[FileTransfer] Queued until the current file is done:", file.name);
      return;
    }
    void this.runFileQueue();
  }

  async queueData(chunk: Uint8Array): Promise<void> {
    if (!this.line.link.gathersChunks) {
      const index = this.chunkMapIndex++;
      if (!(await this.line.post(this._constructFileDataPacketAndEncrypt(chunk, index)))) {
        throw new ChannelRefusedError();
      }
      return;
    }
    await this.line.link.whenRoomForData();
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
    if (!this.line.link.gathersChunks) return;
    // The packet holds its own copy, so the buffer can take the next chunks at once.
    const gathered = this.internalBuffer.subarray(0, this.internalBufferedAmount);
    const plaintext = fileDataPacket(gathered, this.chunkMapIndex);
    this.chunkMapIndex += 1;
    this.internalBufferedAmount = 0;
    const envelope = this.line.encryptData(plaintext);
    if (!(await this.line.post(envelope))) throw new ChannelRefusedError();
  }

  private serve(data: unknown): void {
    const work = (async () => {
      const bytes = messageBytes(data);
      console.log(
        "[FileTransfer] Received message, size:",
        bytes.byteLength,
        "readyState:",
        this.line.link.readyState,
      );
      console.log("[FileTransfer] Decrypting...");
      const plaintext = await this.line.decryptData(bytes);
      console.log("[FileTransfer] Decrypted, length:", plaintext.byteLength);
      const text = fromUtf8(plaintext);
      console.log("[FileTransfer] Decoded:", text);
      const message = parseControlText(text);
      console.log("[FileTransfer] Parsed, type:", message.type);
      return message;
    })().catch((error: unknown) => {
      console.error("[FileTransfer] Failed to decrypt/parse message:", error);
      this.line.reportError(toError(error));
      return undefined;
    });
    this.line.receiveOrder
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
        // The recipient has taken this much in: the host may go on that far past it.
        const now = Number(message.now);
        if (Number.isFinite(now)) this.currentRun?.hostSend?.allow(now + SEND_AHEAD);
        this.line.hooks.onprogress?.({ now, max: Number(message.max), done }, record);
        if (done) {
          if (this.currentRun) this.line.sentFiles.add(this.currentRun.file);
          this.line.hooks.onfilefinished?.(record);
          this.settleCurrentFile?.();
        }
        return;
      }
      case "error":
        this.stopSending();
        this.line.reportError(new Error(remoteErrorText(message.message)));
        return;
      case "list": {
        const token = typeof message.resume === "string" ? message.resume : undefined;
        if (!this.line.admitRecipient(token)) return;
        this.resuming = token !== undefined && this.line.offersResume;
        if (this.resuming) this.announceResume();
        this.sendList();
        return;
      }
      case "download": {
        const index = message.index;
        if (typeof index === "number" && Number.isInteger(index) && index >= 0) {
          const file = this.files[index];
          const offset = this.resuming && isOffset(message.offset) ? message.offset : 0;
          if (file === undefined) return;
          if (this.resuming) this.settleBefore(index);
          this.sendFile(file, offset);
        }
        return;
      }
    }
  }

  // A recipient that resumes asks for its files in order: the files before the one it asks for
  // are whole with it, also when their reports were lost with a connection.
  private settleBefore(index: number): void {
    for (const file of this.files.slice(0, index)) {
      if (this.line.sentFiles.has(file)) continue;
      this.line.sentFiles.add(file);
      const record = fileInfoOf(file);
      console.log("[FileTransfer] Whole with the recipient, its report lost:", record.name);
      this.line.hooks.onfilefinished?.(record);
    }
  }

  // Before the list, so that the recipient knows it may ask for a file from an offset.
  private announceResume(): void {
    this.line.post(this.line.encryptData(resumesPacket())).then(
      (sent) => sent || this.line.reportConnectionLost(),
      (error: unknown) => this.line.reportError(toError(error)),
    );
  }

  private sendList(): void {
    const records = this.files.map(fileInfoOf);
    const text = JSON.stringify(records);
    console.log("[FileTransfer] Building file list for", records.length, "files");
    console.log("[FileTransfer] File list JSON size:", text.length, "bytes");
    const payloads = fileListPayloads(text);
    if (payloads.length === 1) {
      const envelope = this.line.encryptData(fileListPacket(payloads[0]));
      this.line
        .post(envelope, (bytes) =>
          console.log("[FileTransfer] Sending file list, size:", bytes.length),
        )
        .then(
          (sent) => sent || this.line.reportConnectionLost(),
          (error: unknown) => {
            console.error("[FileTransfer] Failed to encrypt/send file list:", error);
            this.line.reportError(toError(error));
          },
        );
      return;
    }
    console.log("[FileTransfer] File list too large, sending in chunks");
    payloads.forEach((payload, index) => {
      const envelope = this.line.encryptData(fileListPacket(payload));
      this.line
        .post(envelope, () =>
          console.log("[FileTransfer] Sending file list chunk", index + 1, "/", payloads.length),
        )
        .then(
          (sent) => sent || this.line.reportConnectionLost(),
          (error: unknown) => {
            console.error("[FileTransfer] Failed to send chunk:", error);
            this.line.reportError(toError(error));
          },
        );
    });
  }

  private async runFileQueue(): Promise<void> {
    this.fileLoopRunning = true;
    for (let next = this.fileQueue.shift(); next; next = this.fileQueue.shift()) {
      const reportedDone = new Promise<void>((resolve) => (this.settleCurrentFile = resolve));
      const run: FileRun = { file: next.file, stopped: false, recipientGaveUp: false };
      this.currentRun = run;
      try {
        await this.sendOneFile(next.file, next.offset, run);
        await reportedDone;
      } catch (error) {
        console.error("[FileTransfer] Sending stopped:", error);
        // The recipient's own error has been reported, and has dropped the requests before it.
        if (error instanceof RecipientGaveUpError) continue;
        // The transfer has failed: requests behind this file are dropped with it.
        this.fileQueue.length = 0;
        if (error instanceof ChannelRefusedError || error instanceof RelayStalledError) {
          this.line.reportConnectionLost(error.message);
        } else this.line.reportError(toError(error));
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

  // `offset`: where the recipient asked the file to start; it starts at the whole number of
  // the channel's packets below it, each index standing for the same bytes as before.
  private async sendOneFile(file: ServedFile, offset: number, run: FileRun): Promise<void> {
    const unit = packetUnit(this.line.link.gathersChunks);
    const start = offset < file.size ? Math.floor(offset / unit) * unit : 0;
    this.chunkMapIndex = start / unit;
    this.internalBufferedAmount = 0;
    const record = fileInfoOf(file);
    if (start > 0) console.log("[FileTransfer] Resuming", record.name, "from byte", start);
    this.line.hooks.onfilebegin?.(record);
    if (isHostFile(file)) {
      await this.sendThroughHost(file, record, start, run);
      return;
    }
    const sent = await this.line.post(this.line.encryptData(newFilePacket(record, start)), () => {
      this.__currentFileInfo = record;
    });
    if (!sent) throw new ChannelRefusedError();
    const reader = new ChunkReader(file, CHUNK_SIZE, start);
    if (this.line.link.gathersChunks) await this.sendOverRelay(reader, run);
    else await this.sendOverDataChannel(reader, run);
  }

  // The host reads, seals and sends the file's packets, newFile included; they leave after
  // everything this transfer has handed to the channel so far.
  private async sendThroughHost(
    file: HostFile,
    record: FileInfo,
    start: number,
    run: FileRun,
  ): Promise<void> {
    const sender = this.line.hostSender;
    if (!sender) throw new Error(`${file.name} can only be sent by the application`);
    await this.line.sendOrder.run(Promise.resolve(), () => undefined);
    if (run.recipientGaveUp) throw new RecipientGaveUpError();
    if (this.line.link.readyState !== "open") throw new ChannelRefusedError();
    this.__currentFileInfo = record;
    const send = sender.send(this.line.link, this.line.key, file, start, start + SEND_AHEAD);
    run.hostSend = send;
    try {
      await send.done;
    } catch (error) {
      if (run.recipientGaveUp) throw new RecipientGaveUpError();
      const { message } = toError(error);
      if (this.line.connectionLostReported || saysLost(message)) {
        throw new ChannelRefusedError(message);
      }
      throw error;
    } finally {
      run.hostSend = undefined;
    }
  }

  // One packet per chunk. Up to READ_AHEAD chunks are encrypted while earlier ones wait for
  // their turn; reading waits while the channel holds too much.
  private async sendOverDataChannel(reader: ChunkReader, run: FileRun): Promise<void> {
    const pending: Promise<void>[] = [];
    let first = true;
    while (first || reader.offset < reader.size) {
      await this.line.link.whenRoomForData();
      if (run.recipientGaveUp) throw new RecipientGaveUpError();
      if (this.line.link.readyState !== "open") throw new ChannelRefusedError();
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
  private async sendOverRelay(reader: ChunkReader, run: FileRun): Promise<void> {
    for (let chunk = await reader.next(); chunk; chunk = await reader.next()) {
      if (run.recipientGaveUp) throw new RecipientGaveUpError();
      await this.queueData(chunk);
    }
    await this._sendQueuedData();
  }

  // Like post, but a failed or refused packet stops the packets of its file queued behind
  // it. Decided when the send path reaches each packet, so it follows their order.
  private async postForRun(envelope: Promise<Bytes>, run: FileRun): Promise<void> {
    const outcome = envelope.then(
      (bytes) => ({ bytes }),
      (error: unknown) => ({ error }),
    );
    const sent = await this.line.sendOrder.run(outcome, async (result) => {
      if (run.stopped) return false;
      if ("error" in result) {
        run.stopped = true;
        throw result.error;
      }
      const taken = await this.line.deliver(result.bytes).catch((error: unknown) => {
        run.stopped = true;
        throw error;
      });
      if (!taken) run.stopped = true;
      return taken;
    });
    if (!sent) throw new ChannelRefusedError();
  }
}

function ignore(): void {}

function isOffset(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0;
}
