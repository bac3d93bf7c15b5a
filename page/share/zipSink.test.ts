import { describe, expect, test } from "vitest";
import type { FileInfo } from "../transfer/packets";
import type { Download, DownloadSpec } from "./download";
import { zipLength, zipName, zipPaths, zipSink } from "./zipSink";

const file = (relativePath: string, size: number): FileInfo => ({
  relativePath,
  name: relativePath.split("/").at(-1)!,
  size,
  type: "",
});

/** A download that keeps what it is given. */
function kept() {
  const state = { spec: undefined as DownloadSpec | undefined, chunks: [] as Uint8Array[] };
  const result = { closed: false, aborted: "" };
  const start = async (spec: DownloadSpec): Promise<Download> => {
    state.spec = spec;
    return {
      write: async (chunk) => void state.chunks.push(chunk.slice()),
      close: async () => void (result.closed = true),
      abort: async (reason) => void (result.aborted = reason),
    };
  };
  return { state, result, start };
}

// The local entries of a stored archive: name and data, read by the sizes the test knows.
function entries(zip: Uint8Array, sizes: number[]): { name: string; data: Uint8Array }[] {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const found = [];
  let at = 0;
  for (const size of sizes) {
    expect(view.getUint32(at, true)).toBe(0x04034b50);
    expect(view.getUint16(at + 8, true)).toBe(0); // stored, not compressed
    const nameLength = view.getUint16(at + 26, true);
    const extraLength = view.getUint16(at + 28, true);
    const name = new TextDecoder().decode(zip.subarray(at + 30, at + 30 + nameLength));
    const start = at + 30 + nameLength + extraLength;
    found.push({ name, data: zip.slice(start, start + size) });
    at = start + size;
    // The data descriptor: signature, CRC and two sizes (8 bytes each in ZIP64).
    expect(view.getUint32(at, true)).toBe(0x08074b50);
    at += size >= 0xffffffff ? 24 : 16;
  }
  expect(view.getUint32(at, true)).toBe(0x02014b50); // the central directory follows
  return found;
}

describe("a share saved as one ZIP", () => {
  test("keeps every relative path under the share's folder and every byte", async () => {
    const files = [
      file("album/2024/one.bin", 3),
      file("album/empty.bin", 0),
      file("album/2025/one.bin", 70000),
      file("album/é ü.txt", 2),
    ];
    const contents = files.map((f, i) => new Uint8Array(f.size).map((_, j) => (i * 7 + j) % 251));
    const { state, result, start } = kept();
    const sink = zipSink(files, start);
    if (sink instanceof Error) throw sink;
    for (const [i, record] of files.entries()) {
      const writer = await sink.open(record);
      // Chunks as the transfer hands them: views into larger buffers among them.
      for (let at = 0; at < record.size; at += 16384) {
        const piece = contents[i].subarray(at, at + 16384);
        const padded = new Uint8Array(piece.byteLength + 8);
        padded.set(piece, 4);
        await writer.write(padded.subarray(4, 4 + piece.byteLength));
      }
      await writer.close();
    }
    expect(result).toEqual({ closed: true, aborted: "" });
    expect(state.spec).toEqual({
      name: "album.zip",
      type: "application/zip",
      size: zipLength(files),
    });
    const zip = new Uint8Array(await new Blob(state.chunks as BlobPart[]).arrayBuffer());
    expect(zip.byteLength).toBe(zipLength(files));
    const found = entries(
      zip,
      files.map((f) => f.size),
    );
    expect(found.map((e) => e.name)).toEqual(files.map((f) => f.relativePath));
    for (const [i, entry] of found.entries()) expect(entry.data).toEqual(contents[i]);
  });

  test("that ends early is aborted with nothing offered as whole", async () => {
    const files = [file("a.bin", 5), file("b.bin", 5)];
    const { result, start } = kept();
    const sink = zipSink(files, start);
    if (sink instanceof Error) throw sink;
    const writer = await sink.open(files[0]);
    await writer.write(Uint8Array.of(1, 2));
    await writer.abort();
    expect(result.closed).toBe(false);
    expect(result.aborted).not.toBe("");
  });

  test("whose download fails reports the failure to the file being written", async () => {
    const files = [file("a.bin", 40000), file("b.bin", 5)];
    const start = async (): Promise<Download> => ({
      write: async () => {
        throw new DOMException("The disk is full", "QuotaExceededError");
      },
      close: async () => {},
      abort: async () => {},
    });
    const sink = zipSink(files, start);
    if (sink instanceof Error) throw sink;
    const writer = await sink.open(files[0]);
    await expect(
      (async () => {
        for (let i = 0; i < 3; i++) await writer.write(new Uint8Array(16384));
        await writer.close();
      })(),
    ).rejects.toThrow("The disk is full");
  });
});

describe("a ZIP's paths and name", () => {
  test.each([
    [["album/a.txt", "album/sub/a.txt"], "album.zip", ["album/a.txt", "album/sub/a.txt"]],
    [["a.txt", "b.txt"], "Shared files.zip", ["Shared files/a.txt", "Shared files/b.txt"]],
    [["a.txt", "A.txt"], "Shared files.zip", ["Shared files/a.txt", "Shared files/A (2).txt"]],
    [["x/CON.txt", "x/a\u202Eb"], "x.zip", ["x/_CON.txt", "x/a_b"]],
  ])("%j is %s holding %j", (paths, name, inside) => {
    const files = paths.map((p) => file(p, 1));
    expect(zipName(files)).toBe(name);
    expect(zipPaths(files)).toEqual(inside);
  });

  test("an entry over 4 GiB gets ZIP64's larger records", () => {
    const big = 5 * 1024 ** 3;
    const small = 1024;
    const overhead = (size: number) => (zipLength([file("d/a.bin", size)]) as number) - size;
    expect(overhead(big)).toBeGreaterThan(overhead(small));
  });
});
