// Chunks gathered into blocks before they are written: a storage write per 16 KiB chunk costs
// the browser more than the rest of receiving. Every block handed on is an exact copy of its
// own, which the receiver may keep or hand over to a worker.

export const WRITE_BLOCK_SIZE = 1 << 20;

export interface ByteWriter {
  write(bytes: Uint8Array<ArrayBuffer>): Promise<void>;
  close(): Promise<void>;
  abort(): Promise<void>;
}

export interface ChunkWriter {
  write(chunk: Uint8Array): Promise<void>;
  close(): Promise<void>;
  abort(): Promise<void>;
}

/** Writes to `out` in blocks of WRITE_BLOCK_SIZE; the last, shorter block on close. */
export function blockWriter(out: ByteWriter): ChunkWriter {
  let block = new Uint8Array(WRITE_BLOCK_SIZE);
  let used = 0;
  const flush = async () => {
    if (used === 0) return;
    const full = used === WRITE_BLOCK_SIZE ? block : block.slice(0, used);
    block = new Uint8Array(WRITE_BLOCK_SIZE);
    used = 0;
    await out.write(full);
  };
  return {
    async write(chunk) {
      if (used + chunk.byteLength > WRITE_BLOCK_SIZE) await flush();
      if (chunk.byteLength >= WRITE_BLOCK_SIZE) {
        await out.write(chunk.slice());
        return;
      }
      block.set(chunk, used);
      used += chunk.byteLength;
    },
    async close() {
      await flush();
      await out.close();
    },
    abort: () => out.abort(),
  };
}
