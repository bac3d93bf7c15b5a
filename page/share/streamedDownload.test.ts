import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { WRITE_BLOCK_SIZE } from "./blockWriter";
import { SaveError } from "./saveError";
import { NOT_STARTED, STREAM_WINDOW, streamedDownload } from "./streamedDownload";
import {
  attachmentHeader,
  downloadIdOf,
  downloadUrl,
  type FeedMessage,
  type WorkerReply,
} from "./streamProtocol";

/** The download worker's side, driven by the test: what it was fed and how it answers. */
class FakeWorker {
  port: MessagePort | undefined;
  fed: number[] = [];
  ended = false;
  aborted: string | undefined;
  startOnOffer = true;

  readonly registration = {
    active: {
      postMessage: (_message: unknown, transfer: Transferable[]) => {
        this.port = transfer[0] as MessagePort;
        this.port.onmessage = (event: MessageEvent<FeedMessage>) => {
          const message = event.data;
          if (message.type === "chunk") this.fed.push(message.bytes.byteLength);
          else if (message.type === "end") this.ended = true;
          else this.aborted = message.reason;
        };
        this.reply({ type: "registered" });
      },
    },
  } as unknown as ServiceWorkerRegistration;

  reply(message: WorkerReply) {
    this.port?.postMessage(message);
  }

  get bytes() {
    return this.fed.reduce((a, b) => a + b, 0);
  }
}

let worker: FakeWorker;
let offered: string[];

beforeEach(() => {
  worker = new FakeWorker();
  offered = [];
  vi.spyOn(window.location, "assign").mockImplementation((url) => {
    offered.push(String(url));
    if (worker.startOnOffer) worker.reply({ type: "started" });
  });
});

afterEach(() => {
  worker.port?.close();
  vi.restoreAllMocks();
});

const spec = { name: "film.mkv", type: "video/x-matroska", size: 64 * 1024 * 1024 };
const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

describe("a streamed download", () => {
  test("holds the page back while the browser has not read the window's worth", async () => {
    const download = await streamedDownload(worker.registration, spec);
    expect(offered).toHaveLength(1);
    expect(downloadIdOf(new URL(offered[0], "http://x").pathname)).toBeDefined();
    const chunk = new Uint8Array(16384);
    const perBlock = WRITE_BLOCK_SIZE / chunk.byteLength;
    // Up to the window, writes go through without the browser reading anything.
    const windowBlocks = STREAM_WINDOW / WRITE_BLOCK_SIZE;
    for (let i = 0; i < windowBlocks * perBlock; i++) await download.write(chunk);
    // One more block: handed to the worker, then the page waits for the browser.
    let held = true;
    const writes = (async () => {
      for (let i = 0; i <= perBlock; i++) await download.write(chunk);
      held = false;
    })();
    await settle();
    expect(held).toBe(true);
    expect(worker.fed).toEqual(Array(windowBlocks + 1).fill(WRITE_BLOCK_SIZE));
    worker.reply({ type: "drained", bytes: WRITE_BLOCK_SIZE });
    await writes;
    expect(held).toBe(false);

    // The last block, too, waits for room in the window.
    let closed = false;
    const closing = download.close().then(() => (closed = true));
    await settle();
    expect(worker.ended).toBe(false);
    worker.reply({ type: "drained", bytes: 2 * WRITE_BLOCK_SIZE });
    await settle();
    // Handed over in whole blocks, the rest on close; "received" waits for the browser.
    expect(worker.bytes).toBe((windowBlocks + 1) * WRITE_BLOCK_SIZE + chunk.byteLength);
    expect([worker.ended, closed]).toEqual([true, false]);
    worker.reply({ type: "finished" });
    await closing;
    expect(closed).toBe(true);
  });

  test("that the browser stops fails the next write with a sentence for the recipient", async () => {
    const download = await streamedDownload(worker.registration, spec);
    worker.reply({ type: "canceled", reason: "" });
    await settle();
    const failure = download.write(new Uint8Array(WRITE_BLOCK_SIZE));
    await expect(failure).rejects.toBeInstanceOf(SaveError);
    await expect(failure).rejects.toThrow(
      "The browser stopped saving film.mkv: the download was canceled, or the disk is full.",
    );
  });

  test("that the browser never asks for is given up before a byte is asked for", async () => {
    worker.startOnOffer = false;
    await expect(streamedDownload(worker.registration, spec, 300)).rejects.toThrow(NOT_STARTED);
    await settle();
    expect(worker.aborted).toBe(NOT_STARTED);
    expect(worker.fed).toEqual([]);
  });
});

describe("a download's URL and headers", () => {
  test.each([
    ["report.pdf", `attachment; filename="report.pdf"; filename*=UTF-8''report.pdf`],
    [
      "Größe ✓.bin",
      `attachment; filename="Gr__e _.bin"; filename*=UTF-8''Gr%C3%B6%C3%9Fe%20%E2%9C%93.bin`,
    ],
    [`a"b%c'd.txt`, `attachment; filename="a_b_c'd.txt"; filename*=UTF-8''a%22b%25c%27d.txt`],
  ])("%j is sent as %s", (name, header) => {
    expect(attachmentHeader(name)).toBe(header);
  });

  test.each([
    [downloadUrl("1234", "a/b.txt"), "1234"],
    ["/assets/downloads/", undefined],
    ["/assets/index.js", undefined],
  ])("the id in %s is %s", (path, id) => {
    expect(downloadIdOf(path)).toBe(id);
  });
});
