import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { FileInfo } from "../transfer/packets";
import { WRITE_BLOCK_SIZE } from "./blockWriter";
import { OFFER_GAP_MS, OFFER_LIFETIME_MS, type DownloadSpec } from "./download";
import { fileDownloadSink } from "./downloadSinks";
import { memoryDownload } from "./memoryDownload";
import { stagedDownload } from "./stagedDownload";
import { visitOf, type PrivateStorage, type StoredFile } from "./staging";

// The origin's private storage in memory. Like one engine does, a write of a view stores the
// view's whole underlying buffer: only exact copies come out right.
class MemoryStorage implements PrivateStorage {
  readonly entries = new Map<string, Uint8Array[]>();
  readonly closed = new Set<string>();

  async getFileHandle(name: string): Promise<StoredFile> {
    if (!this.entries.has(name)) this.entries.set(name, []);
    return {
      createWritable: async () => ({
        write: async (data: BufferSource) => {
          const whole = new Uint8Array(ArrayBuffer.isView(data) ? data.buffer : data).slice();
          this.entries.get(name)?.push(whole);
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

const spec: DownloadSpec = { name: "photo.jpg", type: "image/jpeg", size: 6 };

let offered: { name: string; blob: Blob | undefined; at: number }[];
let blobs: Map<string, Blob>;

beforeEach(() => {
  vi.useFakeTimers();
  offered = [];
  blobs = new Map();
  vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
    const url = `blob:test/${blobs.size}-${Math.random()}`;
    blobs.set(url, blob as Blob);
    return url;
  });
  vi.spyOn(URL, "revokeObjectURL").mockImplementation((url) => void blobs.delete(url));
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (
    this: HTMLAnchorElement,
  ) {
    const blob = blobs.get(this.getAttribute("href") ?? "");
    offered.push({ name: this.download, blob, at: Date.now() });
  });
});

afterEach(async () => {
  // Lets the offer queue's pause run out before the next test.
  await vi.advanceTimersByTimeAsync(OFFER_LIFETIME_MS);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const bytesOf = async (blob: Blob | undefined) => new Uint8Array(await blob!.arrayBuffer());

describe("a staged download", () => {
  test("is stored in exact blocks as it arrives and offered once whole, then removed", async () => {
    const storage = new MemoryStorage();
    const size = WRITE_BLOCK_SIZE + 16384 + 3;
    const download = await stagedDownload(storage, { ...spec, size });
    const [entry] = storage.entries.keys();
    expect(visitOf(entry)).toBeDefined();
    const perBlock = WRITE_BLOCK_SIZE / 16384;
    for (let n = 0; n <= perBlock; n++) await download.write(new Uint8Array(16384).fill(n));
    // The chunk that does not fit sends the full block to storage: at most a block waits.
    expect(storage.entries.get(entry)!.map((b) => b.byteLength)).toEqual([WRITE_BLOCK_SIZE]);
    // A view into a larger buffer: only its own bytes may reach the disk.
    await download.write(new Uint8Array(100).fill(9).subarray(10, 13));
    expect(offered).toEqual([]);

    await download.close();
    expect(storage.closed.has(entry)).toBe(true);
    expect(storage.entries.get(entry)!.map((b) => b.byteLength)).toEqual([
      WRITE_BLOCK_SIZE,
      16384 + 3,
    ]);
    await vi.advanceTimersByTimeAsync(0);
    expect(offered.map((o) => o.name)).toEqual(["photo.jpg"]);
    expect(offered[0].blob!.type).toBe("image/jpeg");
    const bytes = await bytesOf(offered[0].blob);
    expect(bytes.length).toBe(size);
    expect([bytes[0], bytes[16384], bytes[WRITE_BLOCK_SIZE]]).toEqual([0, 1, perBlock]);
    expect(Array.from(bytes.subarray(-3))).toEqual([9, 9, 9]);

    // Kept while the download may still be reading it.
    await vi.advanceTimersByTimeAsync(OFFER_LIFETIME_MS - 1000);
    expect(storage.entries.has(entry)).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(storage.entries.has(entry)).toBe(false);
  });

  test("that is abandoned is removed from storage and never offered", async () => {
    const storage = new MemoryStorage();
    const download = await stagedDownload(storage, spec);
    await download.write(Uint8Array.of(1, 2, 3));
    await download.abort("gone");
    expect(storage.entries.size).toBe(0);
    expect(offered).toEqual([]);
  });

  test("that stored fewer bytes than listed is removed and not offered", async () => {
    const storage = new MemoryStorage();
    const download = await stagedDownload(storage, spec);
    await download.write(Uint8Array.of(1, 2, 3));
    await expect(download.close()).rejects.toThrow("photo.jpg was stored with 3 of its 6 bytes");
    expect(storage.entries.size).toBe(0);
    expect(offered).toEqual([]);
  });

  test("in a browser without createWritable leaves no entry behind", async () => {
    const storage = new MemoryStorage();
    storage.getFileHandle = async (name: string) => {
      storage.entries.set(name, []);
      return { getFile: async () => new File([], name) };
    };
    await expect(stagedDownload(storage, spec)).rejects.toThrow(/cannot write/);
    expect(storage.entries.size).toBe(0);
  });
});

describe("a download gathered in memory", () => {
  test("is offered whole with exactly the bytes written", async () => {
    const download = await memoryDownload({ ...spec, type: "application/octet-stream" });
    const buffer = Uint8Array.of(0, 7, 8, 0);
    await download.write(buffer.subarray(1, 3));
    await download.write(Uint8Array.of(9));
    await download.close();
    await vi.advanceTimersByTimeAsync(0);
    expect(offered.map((o) => o.name)).toEqual(["photo.jpg"]);
    expect(offered[0].blob?.type).toBe("application/octet-stream");
    expect(await bytesOf(offered[0].blob)).toEqual(Uint8Array.of(7, 8, 9));
  });
});

test("downloads are offered one at a time, a pause apart", async () => {
  const sink = fileDownloadSink(memoryDownload);
  const file = (name: string): FileInfo => ({ name, relativePath: name, size: 1, type: "" });
  for (const name of ["a", "b", "c"]) {
    const writer = await sink.open(file(name));
    await writer.write(Uint8Array.of(1));
    void writer.close();
  }
  await vi.advanceTimersByTimeAsync(3 * OFFER_GAP_MS);
  expect(offered.map((o) => o.name)).toEqual(["a", "b", "c"]);
  const gaps = offered.slice(1).map((o, i) => o.at - offered[i].at);
  for (const gap of gaps) expect(gap).toBeGreaterThanOrEqual(OFFER_GAP_MS);
});

describe("a download's name", () => {
  test.each([
    ["invoice\u202Etxt.exe", "invoice_txt.exe"],
    ["CON.txt", "_CON.txt"],
    ["a:b.", "a_b_"],
  ])("%j is offered as %j", async (name, offeredName) => {
    const writer = await fileDownloadSink(memoryDownload).open({
      name,
      relativePath: name,
      size: 1,
      type: "",
    });
    await writer.write(Uint8Array.of(1));
    await writer.close();
    await vi.advanceTimersByTimeAsync(0);
    expect(offered.map((o) => o.name)).toEqual([offeredName]);
  });

  test("that cannot be saved is refused before anything is stored", async () => {
    const storage = new MemoryStorage();
    const sink = fileDownloadSink((s) => stagedDownload(storage, s));
    await expect(sink.open({ name: "..", relativePath: "..", size: 1, type: "" })).rejects.toThrow(
      /unusable name/,
    );
    expect(storage.entries.size).toBe(0);
  });
});
