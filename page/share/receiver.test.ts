// The recipient's end against a real sender over a signalling server on loopback, with the
// share page's own WebSocket stand-in for the host.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import WebSocket from "ws";
import { RELAY_LOST, RELAY_PEER_LEFT } from "../signalling/relayChannel";
import { FakePeerConnection } from "../signalling/testing/fakes";
import { LoopbackSignallingServer } from "../signalling/testing/loopback";
import type { FileInfo } from "../transfer/packets";
import type { FileSink, FileWriter } from "./receiver";
import type { WebSocketLike } from "../signalling/browserSocket";

type Transfer = typeof import("../transfer/index");
type Receiver = typeof import("./receiver");
type Signalling = typeof import("../signalling/index");

let t: Transfer;
let r: Receiver;
let s: Signalling;
let server: LoopbackSignallingServer;

const LIMITS = { callMs: 3000, stallMs: 3000 };

beforeEach(async () => {
  vi.resetModules();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.stubGlobal("RTCPeerConnection", FakePeerConnection);
  server = await LoopbackSignallingServer.start();
  t = await import("../transfer/index");
  r = await import("./receiver");
  s = await import("../signalling/index");
  useBrowserSocket(server.url);
});

afterEach(async () => {
  s.closeAllSessions();
  await s.closeWebSocket().catch(() => {});
  await server.close();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

/** The share page's own socket, to the signalling server at `url`. */
function useBrowserSocket(url: string): void {
  const socket = new s.BrowserSignallingSocket((u) => new WebSocket(u) as unknown as WebSocketLike);
  s.useSignallingSocket(socket, url);
}

async function sha256(data: Blob | Uint8Array<ArrayBuffer>): Promise<string> {
  const bytes = data instanceof Blob ? await data.arrayBuffer() : data;
  const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(hash, (b) => b.toString(16).padStart(2, "0")).join("");
}

function inFolder(file: File, relativePath: string): File {
  Object.defineProperty(file, "webkitRelativePath", { value: relativePath });
  return file;
}

/** Starts a share of `files` and returns its link's address and the sender's transfer. */
async function share(files: File[]) {
  const links: string[] = [];
  const sending = t.startQuickShare((link) => links.push(link));
  await vi.waitFor(() => expect(links).toHaveLength(1), { timeout: 4000 });
  const [keyText, sessionId] = links[0].split("#")[1].split(",");
  const errors: string[] = [];
  const sender = sending.then((transfer) => {
    transfer.onfilebegin = () => {};
    transfer.onprogress = () => {};
    transfer.onfilefinished = () => {};
    transfer.onerror = (error) => errors.push(error.message);
    transfer.serveFiles(files);
    return transfer;
  });
  return { address: { keyText, sessionId }, sender, errors };
}

interface Saved {
  path: string;
  chunks: Uint8Array<ArrayBuffer>[];
  closed: boolean;
  aborted: boolean;
}

function memorySink(saved: Saved[], failOnWrite?: string): FileSink {
  return {
    async open(record: FileInfo): Promise<FileWriter> {
      const file: Saved = { path: record.relativePath, chunks: [], closed: false, aborted: false };
      saved.push(file);
      return {
        async write(chunk) {
          if (failOnWrite === record.name) throw new Error("Disk full");
          file.chunks.push(chunk.slice() as Uint8Array<ArrayBuffer>);
        },
        async close() {
          file.closed = true;
        },
        async abort() {
          file.aborted = true;
        },
      };
    },
  };
}

test("a recipient with the link saves every file whole and in order, with its relative path", async () => {
  const files = [
    inFolder(new File([new Uint8Array(0)], "empty.bin"), "album/empty.bin"),
    inFolder(
      new File([crypto.getRandomValues(new Uint8Array(16385))], "a.raw"),
      "album/2024/a.raw",
    ),
    inFolder(
      new File([new Uint8Array(600000).map((_, i) => (i * 31) % 253)], "b.raw"),
      "album/b.raw",
    ),
  ];
  const { address, sender, errors } = await share(files);
  const connection = await r.openShare(address, true, LIMITS);
  expect(connection.relay).toBe(true);
  expect((await sender).isUsingRelayChannel()).toBe(true);
  expect(connection.files.map((f) => [f.relativePath, f.size])).toEqual([
    ["album/empty.bin", 0],
    ["album/2024/a.raw", 16385],
    ["album/b.raw", 600000],
  ]);

  const saved: Saved[] = [];
  const progress: [number, number, number][] = [];
  const savedIndices: number[] = [];
  await connection.receiveAll(memorySink(saved), {
    onprogress: (index, now, max) => progress.push([index, now, max]),
    onfilesaved: (index) => savedIndices.push(index),
  });
  expect(savedIndices).toEqual([0, 1, 2]);
  expect(saved.map((f) => [f.path, f.closed, f.aborted])).toEqual([
    ["album/empty.bin", true, false],
    ["album/2024/a.raw", true, false],
    ["album/b.raw", true, false],
  ]);
  for (const [index, file] of files.entries()) {
    expect(await sha256(new Blob(saved[index].chunks))).toBe(await sha256(file));
  }
  // Each file's last report is its whole size.
  for (const [index, file] of files.entries()) {
    expect(progress.filter(([i]) => i === index).at(-1)).toEqual([index, file.size, file.size]);
  }
  expect(errors).toEqual([]);
}, 20000);

test("cancelling tells the sender, who reports that the user canceled", async () => {
  const { address, errors } = await share([new File([new Uint8Array(100)], "a.bin")]);
  const connection = await r.openShare(address, true, LIMITS);
  await connection.cancel();
  await vi.waitFor(() => expect(errors).toEqual(["User canceled"]), { timeout: 4000 });
  await expect(connection.receiveAll(memorySink([]))).rejects.toThrow(r.CANCELED);
}, 15000);

test("a file that cannot be written is dropped, stops the download and the sender is told why", async () => {
  const { address, errors } = await share([
    new File([new Uint8Array(5000)], "first.bin"),
    new File([new Uint8Array(5000)], "second.bin"),
  ]);
  const connection = await r.openShare(address, true, LIMITS);
  const saved: Saved[] = [];
  const reason =
    "There is no room left to save first.bin: the browser's storage for this page is full.";
  await expect(connection.receiveAll(memorySink(saved, "first.bin"))).rejects.toThrow(reason);
  expect(saved.map((f) => [f.path, f.closed, f.aborted])).toEqual([["first.bin", false, true]]);
  await vi.waitFor(() => expect(errors).toEqual([reason]), { timeout: 4000 });
}, 15000);

// Relay faults that land once the file is under way: each must end the download at once with
// its own reason, not the silence rule's (20 s) that would have ended it otherwise.
test.each([
  {
    fault: "the sender leaving (the server's budget of -1)",
    inject: (sessionId: string) => server.sendBudget(sessionId, -1),
    reason: RELAY_PEER_LEFT,
  },
  {
    fault: "the signalling connection ending",
    inject: () => server.dropClients(),
    reason: RELAY_LOST,
  },
])(
  "through the relay, $fault mid-file fails the file at once, saying why, and drops it",
  async ({ inject, reason }) => {
    // A budget of four lets the sender get the list, the file's start and two relay packets of
    // its 3 MB out: the file is under way and cannot finish.
    server.relayBudget = 4;
    const { address } = await share([
      new File([new Uint8Array(3_000_000).map((_, i) => i % 251)], "big.bin"),
    ]);
    const connection = await r.openShare(address, true, { callMs: 3000, stallMs: 20000 });
    const saved: Saved[] = [];
    const sink = memorySink(saved);
    let injected = false;
    const faulty: FileSink = {
      async open(record) {
        const writer = await sink.open(record);
        return {
          ...writer,
          async write(chunk) {
            if (!injected) {
              injected = true;
              inject(connection.session.sessionId);
            }
            await writer.write(chunk);
          },
        };
      },
    };
    await expect(connection.receiveAll(faulty)).rejects.toThrow(reason);
    expect(saved.map((f) => [f.path, f.closed, f.aborted])).toEqual([["big.bin", false, true]]);
  },
  30000,
);

test("a link whose sender is gone fails with the sender unreachable", async () => {
  const key = await t.exportShareKeyText(await t.generateShareKey());
  await expect(
    r.openShare({ keyText: key, sessionId: "0badf00d" }, true, { callMs: 1000, stallMs: 1000 }),
  ).rejects.toThrow(r.SENDER_UNREACHABLE);
}, 10000);

test("an unreachable signalling server fails the share before any call", async () => {
  useBrowserSocket("ws://127.0.0.1:1/ws");
  const key = await t.exportShareKeyText(await t.generateShareKey());
  await expect(r.openShare({ keyText: key, sessionId: "0badf00d" }, false, LIMITS)).rejects.toThrow(
    r.SERVER_UNREACHABLE,
  );
  expect(s.rtcSessions).toHaveLength(0);
});

/** The transfer's channel closing, as a peer's close reaches it. */
function channelCloses(connection: { transfer: { channel: unknown } }): void {
  const channel = connection.transfer.channel as { onclose: ((event: Event) => void) | null };
  channel.onclose?.(new Event("close"));
}

test("a channel closing after the last file leaves the share received", async () => {
  const { address } = await share([new File([new Uint8Array(3000)], "a.bin")]);
  const connection = await r.openShare(address, true, LIMITS);
  const errors: string[] = [];
  connection.onerror = (error) => errors.push(error.message);
  await connection.receiveAll(memorySink([]));
  expect(connection.finished).toBe(true);
  channelCloses(connection);
  expect(errors).toEqual([]);
}, 15000);

test("a channel closing before the last file is asked for is reported as the share's error", async () => {
  const { address } = await share([new File([new Uint8Array(3000)], "a.bin")]);
  const connection = await r.openShare(address, true, LIMITS);
  const errors: string[] = [];
  connection.onerror = (error) => errors.push(error.message);
  channelCloses(connection);
  // Reported behind whatever arrived before the close.
  await vi.waitFor(() => expect(errors).toEqual(["Connection lost"]));
  expect(connection.finished).toBe(false);
}, 15000);
