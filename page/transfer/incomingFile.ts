// One file being received: chunks are held until every lower index has been delivered.
// The declared size bounds what is accepted: a chunk that would pass it, an index it does not
// allow, or too much held out of order is refused (an error, and the chunk is not kept).
import type { Bytes } from "./bytes";
import type { Progress } from "./control";
import type { FileInfo } from "./packets";
import {
  lastChunkIndex,
  MAX_CHUNKS_AHEAD,
  MAX_HELD_BYTES,
  SenderRefusedError,
} from "./receiveLimits";

export type FileDataHook = (chunk: Bytes, fileInfo: FileInfo) => void;
export type ProgressHook = (progress: Progress, fileInfo: FileInfo) => void;
export type FileFinishedHook = (fileInfo: FileInfo) => void;

export class IncomingFile {
  chunkMap = new Map<number, Bytes>();
  chunkIndex = -1;
  bytesRecieved = 0;
  fileInfo: FileInfo | undefined;
  // Bytes in chunkMap.
  private heldBytes = 0;

  constructor(
    private readonly onfiledata: FileDataHook | undefined,
    private readonly onprogress: ProgressHook,
    private readonly onfilefinished: FileFinishedHook,
  ) {}

  /**
   * Fails when what is already held does not fit the record. A file that resumes starts at
   * byte `start`, whose chunk index is `firstIndex`: the bytes before it are counted as held.
   */
  setFileInfo(record: FileInfo, start = 0, firstIndex = 0): SenderRefusedError | undefined {
    this.fileInfo = record;
    if (start > 0) {
      this.bytesRecieved += start;
      this.chunkIndex = firstIndex - 1;
      for (const index of [...this.chunkMap.keys()]) {
        if (index < firstIndex) this.drop(index);
      }
    }
    if (this.bytesRecieved > record.size) return this.tooLong(record);
    const last = lastChunkIndex(record.size);
    for (const index of this.chunkMap.keys()) {
      if (index > last) return this.pastEnd(index, record);
    }
    return undefined;
  }

  isFileInfoSet(): boolean {
    return this.fileInfo !== undefined;
  }

  isFileTransferDone(): boolean {
    return (
      this.fileInfo !== undefined &&
      this.bytesRecieved === this.fileInfo.size &&
      this.chunkMap.size === 0
    );
  }

  // A repeated index would be counted twice and the file could never complete: drop it.
  setChunkMap(index: number, chunk: Bytes): SenderRefusedError | undefined {
    if (index <= this.chunkIndex || this.chunkMap.has(index)) {
      console.warn("[FileTransfer] Dropping repeated chunk, index:", index);
      return undefined;
    }
    const refused = this.refusal(index, chunk.byteLength);
    if (refused) return refused;
    this.chunkMap.set(index, chunk);
    this.heldBytes += chunk.byteLength;
    this.bytesRecieved += chunk.byteLength;
    this.handleChunkMap();
    if (this.isFileInfoSet()) this.checkProgress();
    return undefined;
  }

  private drop(index: number): void {
    const chunk = this.chunkMap.get(index);
    if (chunk === undefined) return;
    this.chunkMap.delete(index);
    this.heldBytes -= chunk.byteLength;
    this.bytesRecieved -= chunk.byteLength;
  }

  private refusal(index: number, length: number): SenderRefusedError | undefined {
    const record = this.fileInfo;
    if (record !== undefined) {
      if (this.bytesRecieved + length > record.size) return this.tooLong(record);
      if (index > lastChunkIndex(record.size)) return this.pastEnd(index, record);
    }
    if (index - (this.chunkIndex + 1) > MAX_CHUNKS_AHEAD) {
      return new SenderRefusedError(`chunk ${index} while chunk ${this.chunkIndex + 1} was due`);
    }
    const deliverable =
      record !== undefined && this.onfiledata !== undefined && index === this.chunkIndex + 1;
    if (!deliverable && this.heldBytes + length > MAX_HELD_BYTES) {
      return new SenderRefusedError(`more than ${MAX_HELD_BYTES} bytes out of order`);
    }
    return undefined;
  }

  private tooLong(record: FileInfo): SenderRefusedError {
    return new SenderRefusedError(
      `more than the ${record.size} bytes it declared for ${JSON.stringify(record.name)}`,
    );
  }

  private pastEnd(index: number, record: FileInfo): SenderRefusedError {
    return new SenderRefusedError(`chunk ${index}, past the end of a file of ${record.size} bytes`);
  }

  handleChunkMap(): void {
    const fileInfo = this.fileInfo;
    if (fileInfo === undefined || this.onfiledata === undefined) return;
    for (;;) {
      const next = this.chunkMap.get(this.chunkIndex + 1);
      if (next === undefined) return;
      this.chunkMap.delete(this.chunkIndex + 1);
      this.heldBytes -= next.byteLength;
      this.chunkIndex += 1;
      this.onfiledata(next, fileInfo);
    }
  }

  checkProgress(): void {
    const fileInfo = this.fileInfo;
    if (fileInfo === undefined) return;
    const done = this.isFileTransferDone();
    this.onprogress({ now: this.bytesRecieved, max: fileInfo.size, done }, fileInfo);
    if (done) this.onfilefinished(fileInfo);
  }
}
