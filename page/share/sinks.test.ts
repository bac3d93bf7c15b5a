import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { FileInfo } from "../transfer/packets";
import { downloadSink, WRITE_BLOCK_SIZE, type PrivateStorage } from "./sinks";

// The origin's private storage in memory: what each entry holds, write by write.
class MemoryStorage implements PrivateStorage {
  readonly entries = new Map<string, Uint8Array[]>();
  readonly closed = new Set<string>();

  async getFileHandle(name: string) {
    if (!this.entries.has(name)) this.entries.set(name, []);
    return {
      createWritable: async () => ({
        write: async (data: BufferSource) => {
          this.entries.get(name)?.push(new Uint8Array(data as ArrayBuffer).slice());
        },
        close: async () => void this.closed.add(name),
        abort: async () => {},
      }),
      getFile: async () => new File((this.entries.get(name) ?? []) as BlobPart[], name),
    };
  }

  async removeEntry(name: string) {
    this.entries.delete(name);
  }
}

const record: FileInfo = {
  name: "photo.jpg",
  relativePath: "photo.jpg",
  size: 6,
  type: "image/jpeg",
};

let offered: { name: string; blob: Blob | undefined }[];
let blobs: Map<string, Blob>;

beforeEach(() => {
  vi.useFakeTimers();
  offered = [];
  blobs = new Map();
  vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
    const url = `blob:test/${blobs.size}`;
    blobs.set(url, blob as Blob);
    return url;
  });
  vi.spyOn(URL, "revokeObjectURL").mockImplementation((url) => void blobs.delete(url));
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (
    this: HTMLAnchorElement,
  ) {
    offered.push({ name: this.download, blob: blobs.get(this.getAttribute("href") ?? "") });
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("a download", () => {
  test("is stored block by block as it arrives and offered once whole, then removed", async () => {
    const storage = new MemoryStorage();
    const writer = await downloadSink(Promise.resolve(storage)).open(record);
    const [entry] = storage.entries.keys();
    const chunk = (n: number) => new Uint8Array(16384).fill(n);
    const perBlock = WRITE_BLOCK_SIZE / 16384;
    for (let n = 0; n < perBlock; n++) await writer.write(chunk(n));
    expect(storage.entries.get(entry)).toEqual([]);
    // The chunk that does not fit sends the full block to storage: at most a block waits.
    await writer.write(chunk(perBlock));
    expect(storage.entries.get(entry)!.map((b) => b.byteLength)).toEqual([WRITE_BLOCK_SIZE]);
    await writer.write(Uint8Array.of(1, 2, 3));
    expect(offered).toEqual([]);

    await writer.close();
    expect(storage.closed.has(entry)).toBe(true);
    expect(storage.entries.get(entry)!.map((b) => b.byteLength)).toEqual([
      WRITE_BLOCK_SIZE,
      16384 + 3,
    ]);
    expect(offered.map((o) => o.name)).toEqual(["photo.jpg"]);
    const blob = offered[0].blob!;
    expect(blob.type).toBe("image/jpeg");
    const bytes = new Uint8Array(await blob.arrayBuffer());
    expect(bytes.length).toBe(WRITE_BLOCK_SIZE + 16384 + 3);
    expect([bytes[0], bytes[16384], bytes[WRITE_BLOCK_SIZE - 1], bytes[WRITE_BLOCK_SIZE]]).toEqual([
      0,
      1,
      perBlock - 1,
      perBlock,
    ]);
    expect(Array.from(bytes.subarray(-3))).toEqual([1, 2, 3]);

    // Kept while the download may still be reading it.
    await vi.advanceTimersByTimeAsync(59000);
    expect(storage.entries.has(entry)).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(storage.entries.has(entry)).toBe(false);
    expect(blobs.size).toBe(0);
  });

  test("that is abandoned is removed from storage and never offered", async () => {
    const storage = new MemoryStorage();
    const writer = await downloadSink(Promise.resolve(storage)).open(record);
    await writer.write(Uint8Array.of(1, 2, 3));
    await writer.abort();
    expect(storage.entries.size).toBe(0);
    expect(offered).toEqual([]);
  });

  test("without private storage is gathered in memory and offered whole", async () => {
    const writer = await downloadSink(Promise.resolve(undefined)).open({ ...record, type: "" });
    await writer.write(Uint8Array.of(7, 8));
    await writer.write(Uint8Array.of(9));
    await writer.close();
    expect(offered.map((o) => o.name)).toEqual(["photo.jpg"]);
    expect(offered[0].blob?.type).toBe("application/octet-stream");
    expect(new Uint8Array(await offered[0].blob!.arrayBuffer())).toEqual(Uint8Array.of(7, 8, 9));
  });
});

describe("a download's name", () => {
  test.each([
    ["invoice\u202Etxt.exe", "invoice_txt.exe"],
    ["CON.txt", "_CON.txt"],
    ["a:b.", "a_b_"],
  ])("%j is offered as %j", async (name, offeredName) => {
    const writer = await downloadSink(Promise.resolve(new MemoryStorage())).open({
      ...record,
      name,
    });
    await writer.write(Uint8Array.of(1));
    await writer.close();
    expect(offered.map((o) => o.name)).toEqual([offeredName]);
  });

  test("that cannot be saved is refused before anything is stored", async () => {
    const storage = new MemoryStorage();
    await expect(
      downloadSink(Promise.resolve(storage)).open({ ...record, name: ".." }),
    ).rejects.toThrow(/unusable name/);
    expect(storage.entries.size).toBe(0);
  });
});
