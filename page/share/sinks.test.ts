import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { FileInfo } from "../transfer/packets";
import { downloadSink, type PrivateStorage } from "./sinks";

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
  test("is stored chunk by chunk as it arrives and offered once whole, then removed", async () => {
    const storage = new MemoryStorage();
    const writer = await downloadSink(Promise.resolve(storage)).open(record);
    const [entry] = storage.entries.keys();
    await writer.write(Uint8Array.of(1, 2, 3));
    // Already in storage: nothing waits in memory for the end of the file.
    expect(storage.entries.get(entry)).toEqual([Uint8Array.of(1, 2, 3)]);
    await writer.write(Uint8Array.of(4, 5, 6));
    expect(offered).toEqual([]);

    await writer.close();
    expect(storage.closed.has(entry)).toBe(true);
    expect(offered.map((o) => o.name)).toEqual(["photo.jpg"]);
    const blob = offered[0].blob!;
    expect(blob.type).toBe("image/jpeg");
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(Uint8Array.of(1, 2, 3, 4, 5, 6));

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
