import { describe, expect, test } from "vitest";
import { ChunkReader } from "./chunkReader";

function patterned(size: number): Uint8Array {
  return Uint8Array.from({ length: size }, (_, i) => (i * 7 + (i >> 8)) & 0xff);
}

// A blob that counts its reads and how far ahead of the chunks handed out they reach.
function countingBlob(bytes: Uint8Array) {
  const blob = new Blob([bytes as Uint8Array<ArrayBuffer>]);
  const reads: [number, number][] = [];
  const counted = Object.assign(blob, {
    slice(start?: number, end?: number) {
      reads.push([start ?? 0, end ?? bytes.length]);
      return Blob.prototype.slice.call(blob, start, end);
    },
  });
  return { blob: counted, reads };
}

describe("ChunkReader", () => {
  const CHUNK = 16;
  const BLOCK = 64;

  test.each([0, 1, CHUNK - 1, CHUNK, CHUNK + 1, BLOCK, BLOCK + 1, 3 * BLOCK + 5])(
    "a file of %i bytes comes out whole, in chunks, read a block at a time",
    async (size) => {
      const bytes = patterned(size);
      const { blob, reads } = countingBlob(bytes);
      const reader = new ChunkReader(blob, CHUNK, 0, BLOCK);
      const chunks: Uint8Array[] = [];
      let furthestAhead = 0;
      for (let chunk = await reader.next(); chunk; chunk = await reader.next()) {
        chunks.push(chunk.slice());
        const readTo = Math.max(0, ...reads.map(([, end]) => end));
        furthestAhead = Math.max(furthestAhead, readTo - reader.offset);
      }
      expect(chunks.every((c) => c.byteLength > 0 && c.byteLength <= CHUNK)).toBe(true);
      const joined = new Uint8Array(chunks.reduce((n, c) => n + c.byteLength, 0));
      chunks.reduce((at, c) => (joined.set(c, at), at + c.byteLength), 0);
      expect(joined).toEqual(bytes);
      expect(reader.offset).toBe(size);
      expect(reads).toEqual(
        Array.from({ length: Math.ceil(size / BLOCK) }, (_, i) => [
          i * BLOCK,
          Math.min((i + 1) * BLOCK, size),
        ]),
      );
      // The block in hand and the one being read, no more.
      expect(furthestAhead).toBeLessThanOrEqual(2 * BLOCK);
      expect(await reader.next()).toBeUndefined();
    },
  );

  test("a file that is shorter than it claims is an error, not a short file", async () => {
    const blob = new Blob([patterned(50) as Uint8Array<ArrayBuffer>]);
    const shrunk = Object.assign(blob.slice(0, 50), { name: "shrunk.bin" });
    Object.defineProperty(shrunk, "size", { value: 100 });
    const reader = new ChunkReader(shrunk, CHUNK, 0, BLOCK);
    await expect(reader.next()).rejects.toThrow("Could not read shrunk.bin");
  });
});
