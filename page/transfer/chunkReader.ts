// Reads a file in large blocks and hands it out in chunks. Every read of a blob is a round trip
// through the engine's blob store, costly enough per call to cap a transfer at a few MB/s when
// made per 16 KiB chunk; a block of 1 MiB costs about as much as one chunk.
import type { Bytes } from "./bytes";

export const READ_BLOCK_SIZE = 1024 * 1024;

export class ChunkReader {
  private block: Bytes | undefined;
  private blockOffset = 0;
  private nextBlock: Promise<Bytes> | undefined;
  private readOffset: number;
  /** Where the next chunk starts in the file. */
  offset: number;

  /** `start`: where the first chunk starts. */
  constructor(
    private readonly file: Blob,
    private readonly chunkSize: number,
    start = 0,
    private readonly blockSize = Math.max(READ_BLOCK_SIZE, chunkSize),
  ) {
    this.offset = start;
    this.readOffset = start;
  }

  get size(): number {
    return this.file.size;
  }

  /**
   * The next chunk of up to `chunkSize` bytes, or undefined at the end of the file. Reads the
   * following block while this one is handed out, so that at most two blocks are in hand.
   */
  async next(): Promise<Bytes | undefined> {
    if (this.offset >= this.size) return undefined;
    if (this.block === undefined || this.blockOffset >= this.block.byteLength) {
      this.block = await (this.nextBlock ?? this.readBlock());
      this.blockOffset = 0;
      this.nextBlock = this.readOffset < this.size ? this.readBlock() : undefined;
      this.nextBlock?.catch(ignore); // surfaces when its turn comes
    }
    const end = Math.min(this.blockOffset + this.chunkSize, this.block.byteLength);
    const chunk = this.block.subarray(this.blockOffset, end);
    this.blockOffset = end;
    this.offset += chunk.byteLength;
    return chunk;
  }

  private readBlock(): Promise<Bytes> {
    const start = this.readOffset;
    const end = Math.min(start + this.blockSize, this.size);
    this.readOffset = end;
    return readSlice(this.file, start, end);
  }
}

async function readSlice(file: Blob, start: number, end: number): Promise<Bytes> {
  let bytes: Bytes;
  try {
    bytes = new Uint8Array(await file.slice(start, end).arrayBuffer());
  } catch (cause) {
    throw new Error(`Could not read ${nameOf(file)}`, { cause });
  }
  // A file that shrank after it was chosen would otherwise never reach its size.
  if (bytes.byteLength !== end - start) throw new Error(`Could not read ${nameOf(file)}`);
  return bytes;
}

function nameOf(file: Blob): string {
  return (file as { name?: string }).name ?? "file";
}

function ignore(): void {}
