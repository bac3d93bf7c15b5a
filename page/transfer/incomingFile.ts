// One file being received: chunks are held until every lower index has been delivered.
import type { Bytes } from "./bytes";
import type { Progress } from "./control";
import type { FileInfo } from "./packets";

export type FileDataHook = (chunk: Bytes, fileInfo: FileInfo) => void;
export type ProgressHook = (progress: Progress, fileInfo: FileInfo) => void;
export type FileFinishedHook = (fileInfo: FileInfo) => void;

export class IncomingFile {
  chunkMap = new Map<number, Bytes>();
  chunkIndex = -1;
  bytesRecieved = 0;
  fileInfo: FileInfo | undefined;

  constructor(
    private readonly onfiledata: FileDataHook | undefined,
    private readonly onprogress: ProgressHook,
    private readonly onfilefinished: FileFinishedHook,
  ) {}

  setFileInfo(record: FileInfo): void {
    this.fileInfo = record;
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
  setChunkMap(index: number, chunk: Bytes): void {
    if (index <= this.chunkIndex || this.chunkMap.has(index)) {
      console.warn("[FileTransfer] Dropping repeated chunk, index:", index);
      return;
    }
    this.chunkMap.set(index, chunk);
    this.bytesRecieved += chunk.byteLength;
    this.handleChunkMap();
    if (this.isFileInfoSet()) this.checkProgress();
  }

  handleChunkMap(): void {
    const fileInfo = this.fileInfo;
    if (fileInfo === undefined || this.onfiledata === undefined) return;
    for (;;) {
      const next = this.chunkMap.get(this.chunkIndex + 1);
      if (next === undefined) return;
      this.chunkMap.delete(this.chunkIndex + 1);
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
