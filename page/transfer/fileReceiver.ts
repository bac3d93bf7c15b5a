// The receiving end of a transfer: asks for the file list and for files one by one, puts
// each file's chunks back in order, hands them to the owner and reports progress back to the
// sender, whose progress display those reports drive. A sender that breaks the rules is
// refused and told why.
import { messageBytes, type Bytes } from "./bytes";
import { controlPacket, type ControlMessage } from "./control";
import { IV_LENGTH } from "./envelope";
import { IncomingFile } from "./incomingFile";
import {
  parseTransferPacket,
  TransferPacketType,
  type FileListPayload,
  type TransferPacket,
} from "./packets";
import { checkFileInfo, checkFileStart, SenderRefusedError } from "./receiveLimits";
import { SeenIvs } from "./seenIvs";
import { CHUNK_SIZE, packetUnit } from "./sizes";
import { toError, type TransferLine } from "./transferLine";

// The receiver reports when round(received / CHUNK_SIZE) % 30 is 15, and when done.
const REPORT_PERIOD = 30;
const REPORT_PHASE = 15;

export type ListCallback = (payload: FileListPayload) => void;

export class FileReceiver {
  currentFile: IncomingFile | undefined;
  /** The sender said that it resumes: a file may be asked for from an offset. */
  senderResumes = false;
  // The IVs of the messages received; made when the receiving end starts, unless given (a
  // resumed share's, which no message of any of its connections may repeat).
  private seenIvs: SeenIvs | undefined;
  // Where the file last asked for was asked to start.
  private askedOffset = 0;
  // Set once the sender has been refused: the receiving end takes nothing more.
  private refusal: SenderRefusedError | undefined;

  constructor(
    private readonly line: TransferLine,
    seenIvs?: SeenIvs,
  ) {
    this.seenIvs = seenIvs;
  }

  /** `resume`: this recipient's token, which offers the sender to resume the share. */
  queryForFiles(onlist: ListCallback, resume?: string): void {
    this.seenIvs ??= new SeenIvs();
    this.currentFile = this.newIncomingFile();
    this.line.link.addMessageListener((data) => this.receive(data, onlist));
    this.sendControl(resume === undefined ? { type: "list" } : { type: "list", resume });
  }

  /** `offset` is asked for only of a sender that resumes; the file may start below it. */
  requestFile(index: number, offset = 0): void {
    this.askedOffset = this.senderResumes ? offset : 0;
    const { askedOffset } = this;
    this.sendControl(
      askedOffset > 0
        ? { type: "download", index, offset: askedOffset }
        : { type: "download", index },
    );
  }

  private newIncomingFile(): IncomingFile {
    return new IncomingFile(
      (chunk, record) => this.line.hooks.onfiledata?.(chunk, record),
      (progress, record) => {
        this.line.hooks.onprogress?.(progress, record);
        const step = Math.round(progress.now / CHUNK_SIZE) % REPORT_PERIOD;
        if (step === REPORT_PHASE || progress.done) {
          this.sendControl({ type: "progress", ...progress });
        }
      },
      (record) => {
        this.line.hooks.onfilefinished?.(record);
        this.currentFile = this.newIncomingFile();
      },
    );
  }

  private receive(data: unknown, onlist: ListCallback): void {
    const envelope = messageBytes(data);
    const opened = this.line
      .decryptData(envelope)
      .then((plaintext) => ({ packet: parseTransferPacket(plaintext) }))
      .catch((error: unknown) => {
        console.error("[FileTransfer] Failed to decrypt in queryForFiles:", error);
        this.line.reportError(toError(error));
        return undefined;
      });
    // Packets are opened several at once; what they say takes effect in the order they came,
    // and a repeated IV is told apart in that order too.
    this.line.receiveOrder
      .run(opened, (done) => done && this.take(envelope, done.packet, onlist))
      .catch((error: unknown) => console.error("[FileTransfer] Handler failed:", error));
  }

  private take(envelope: Bytes, packet: TransferPacket | undefined, onlist: ListCallback): void {
    if (this.refusal) return;
    // Every message is sealed under a fresh IV: one seen before is a replay.
    if (!this.seenIvs?.add(envelope.subarray(0, IV_LENGTH))) {
      return this.refuseSender(new SenderRefusedError("a message that it had sent before"));
    }
    // An unknown type is ignored.
    if (packet) this.handlePacket(packet, onlist);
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
        const unit = packetUnit(this.line.link.gathersChunks);
        const start = checkFileStart(packet.record, unit, this.askedOffset);
        if (start instanceof Error) return this.refuseSender(start);
        const refused = file.setFileInfo(record, start, start / unit);
        if (refused) return this.refuseSender(refused);
        this.line.hooks.onfilestart?.(record, start);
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
      case TransferPacketType.resumes:
        this.senderResumes = true;
        return;
    }
  }

  // The sender broke the rules: nothing more it sends is taken, and it is told why.
  private refuseSender(error: SenderRefusedError): void {
    if (this.refusal) return;
    this.refusal = error;
    console.error("[FileTransfer] Refusing the sender:", error.message);
    this.sendControl({ type: "error", message: error.message });
    this.line.reportError(error);
  }

  private sendControl(message: ControlMessage): void {
    this.line.post(this.line.encryptData(controlPacket(message))).then(
      (sent) => sent || this.line.reportConnectionLost(),
      (error: unknown) => {
        console.error("[FileTransfer] Failed to send control message:", error);
        this.line.reportError(toError(error));
      },
    );
  }
}
