// The recipient's end against a real sender over a signalling server on loopback, with the
// share page's own WebSocket stand-in for the host.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import WebSocket from "ws";
import { RELAY_LOST, RELAY_PEER_LEFT } from "../signalling/relayChannel";
import { FakePeerConnection } from "../signalling/testing/fakes";
import { LoopbackSignallingServer } from "../signalling/testing/loopback";
import type { FileTransfer } from "../transfer/fileTransfer";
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

/**
 * Starts a share of `files` and returns its link's address and the sender's transfer (the
 * first; `transfers` has each one a returning recipient gets). `resumes`: false for a sender
 * that does not keep a share across a lost connection.
 */
async function share(files: File[], resumes = true) {
  const links: string[] = [];
  const sending = t.startQuickShare((link) => links.push(link));
  await vi.waitFor(() => expect(links).toHaveLength(1), { timeout: 4000 });
  const [keyText, sessionId] = links[0].split("#")[1].split(",");
  const errors: string[] = [];
  const transfers: FileTransfer[] = [];
  // The files the sender saw reported whole, over all its connections.
  const finished: string[] = [];
  const follow = (transfer: FileTransfer) => {
    transfers.push(transfer);
    transfer.offersResume = resumes;
    transfer.onfilebegin = () => {};
    transfer.onprogress = () => {};
    transfer.onfilefinished = (record) => finished.push(record.name);
    transfer.onerror = (error) => errors.push(error.message);
    transfer.onwaiting = () => {};
    transfer.onresumed = follow;
  };
  const sender = sending.then((transfer) => {
    follow(transfer);
    transfer.serveFiles(files);
    return transfer;
  });
  return { address: { keyText, sessionId }, sender, errors, transfers, finished };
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

// Relay faults that land once the file is under way. A relay packet is 31 chunks (507904
// bytes); the sender gets the list, the file's start and two packets out on a budget of four.
const RELAY_FAULTS = [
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
];

/** A sink that injects `fault` at the first write, and lets the relay go on afterwards. */
function faultySink(saved: Saved[], fault: () => void): FileSink {
  const sink = memorySink(saved);
  let injected = false;
  return {
    async open(record) {
      const writer = await sink.open(record);
      return {
        ...writer,
        async write(chunk) {
          if (!injected) {
            injected = true;
            fault();
            server.relayBudget = 1000;
          }
          await writer.write(chunk);
        },
      };
    },
  };
}

function patternedFile(size: number, name: string): File {
  return new File([new Uint8Array(size).map((_, i) => (i * 7 + (i >> 12)) % 251)], name);
}

// Against a sender that does not resume, each must end the download at once with its own
// reason, not the silence rule's (20 s) that would have ended it otherwise.
test.each(RELAY_FAULTS)(
  "through the relay to a sender that does not resume, $fault mid-file fails the file at once, saying why, and drops it",
  async ({ inject, reason }) => {
    server.relayBudget = 4;
    const { address } = await share([patternedFile(3_000_000, "big.bin")], false);
    const connection = await r.openShare(address, true, { callMs: 3000, stallMs: 20000 });
    const saved: Saved[] = [];
    const sink = faultySink(saved, () => inject(connection.session.sessionId));
    await expect(connection.receiveAll(sink)).rejects.toThrow(reason);
    expect(saved.map((f) => [f.path, f.closed, f.aborted])).toEqual([["big.bin", false, true]]);
  },
  30000,
);

// Against this sender, the recipient calls again, proves it is the same recipient, and asks
// for the rest of the file from the start of the relay packet it lacks.
test.each(RELAY_FAULTS)(
  "through the relay, $fault mid-file: the recipient calls again and the file goes on whole",
  async ({ inject }) => {
    server.relayBudget = 4;
    const files = [patternedFile(3_000_000, "big.bin"), patternedFile(20000, "after.bin")];
    const { address, errors, transfers } = await share(files);
    const connection = await r.openShare(address, true, {
      callMs: 3000,
      stallMs: 20000,
      retryFirstMs: 50,
    });
    const saved: Saved[] = [];
    const events: string[] = [];
    const asked: unknown[] = [];
    const sink = faultySink(saved, () => inject(connection.session.sessionId));
    await connection.receiveAll(sink, {
      onreconnecting: () => events.push("reconnecting"),
      onreconnected: () => {
        events.push("reconnected");
        asked.push(connection.transfer.senderResumes);
      },
    });
    expect(events).toEqual(["reconnecting", "reconnected"]);
    expect(asked).toEqual([true]);
    expect(saved.map((f) => [f.path, f.closed, f.aborted])).toEqual([
      ["big.bin", true, false],
      ["after.bin", true, false],
    ]);
    for (const [index, file] of files.entries()) {
      expect(await sha256(new Blob(saved[index].chunks))).toBe(await sha256(file));
    }
    // The second connection sent the rest, not the whole file again.
    expect(transfers).toHaveLength(2);
    const resumedAt = resumedOffsets();
    expect(resumedAt).toHaveLength(1);
    expect(resumedAt[0]).toBeGreaterThan(0);
    expect(resumedAt[0] % RELAY_PACKET).toBe(0);
    expect(errors).toEqual([]);
  },
  30000,
);

const RELAY_PACKET = 31 * 16384;

/** Where the sender resumed files, from its log. */
function resumedOffsets(): number[] {
  return vi
    .mocked(console.log)
    .mock.calls.filter((call) => call[0] === "[FileTransfer] Resuming")
    .map((call) => call[3] as number);
}

test("a sender that resumes but ignores the offset sends the file again from the start, and the recipient keeps only what it lacked", async () => {
  const { FileSender } = await import("../transfer/fileSender");
  const sendFile = FileSender.prototype.sendFile;
  vi.spyOn(FileSender.prototype, "sendFile").mockImplementation(function (this: unknown, file) {
    return sendFile.call(this, file);
  });
  server.relayBudget = 4;
  const files = [patternedFile(3_000_000, "big.bin")];
  const { address, errors } = await share(files);
  const connection = await r.openShare(address, true, { retryFirstMs: 50 });
  const saved: Saved[] = [];
  await connection.receiveAll(faultySink(saved, () => server.dropClients()));
  expect(resumedOffsets()).toEqual([]);
  expect(saved.map((f) => [f.closed, f.aborted])).toEqual([[true, false]]);
  expect(await sha256(new Blob(saved[0].chunks))).toBe(await sha256(files[0]));
  expect(errors).toEqual([]);
}, 30000);

test("while the share waits for its recipient, a stranger with the link is turned away and the recipient still comes back", async () => {
  server.relayBudget = 4;
  const files = [patternedFile(3_000_000, "big.bin")];
  const { address, errors, transfers } = await share(files);
  const connection = await r.openShare(address, true, { retryFirstMs: 2000 });
  const saved: Saved[] = [];
  let stranger: Promise<unknown> | undefined;
  const received = connection.receiveAll(
    faultySink(saved, () => server.dropClients()),
    // The stranger calls first: the recipient waits two seconds before it calls again.
    {
      onreconnecting: () => {
        stranger = r.openShare(address, true, { callMs: 2500 });
        stranger.catch(() => {});
      },
    },
  );
  await vi.waitFor(() => expect(stranger).toBeDefined(), { timeout: 5000 });
  await expect(stranger).rejects.toThrow(r.SENDER_UNREACHABLE);
  await received;
  expect(await sha256(new Blob(saved[0].chunks))).toBe(await sha256(files[0]));
  // The stranger's transfer was never followed: the share went on with the recipient's.
  expect(transfers).toHaveLength(2);
  expect(vi.mocked(console.warn).mock.calls.map((call) => call[0])).toContain(
    "[quickshare] Another recipient connected, not served:",
  );
  expect(errors).toEqual([]);
}, 30000);

test("a share whose connection is not back within the time limits ends on both ends, each saying why", async () => {
  const links: string[] = [];
  // The sender waits 300 ms; the recipient calls again only after 1.5 s, and gives up after 6 s.
  const sending = t.startQuickShare((link) => links.push(link), undefined, undefined, 300);
  await vi.waitFor(() => expect(links).toHaveLength(1), { timeout: 4000 });
  const [keyText, sessionId] = links[0].split("#")[1].split(",");
  const events: string[] = [];
  void sending.then((transfer) => {
    transfer.onwaiting = (reason) => events.push(`waiting: ${reason}`);
    transfer.onerror = (error) => events.push(`error: ${error.message}`);
    transfer.serveFiles([patternedFile(3_000_000, "big.bin")]);
  });
  server.relayBudget = 4;
  const connection = await r.openShare({ keyText, sessionId }, true, {
    callMs: 3000,
    retryFirstMs: 1500,
    resumeWaitMs: 6000,
  });
  const saved: Saved[] = [];
  await expect(
    connection.receiveAll(faultySink(saved, () => server.dropClients())),
  ).rejects.toThrow(r.SENDER_GONE);
  expect(saved.map((f) => [f.closed, f.aborted])).toEqual([[false, true]]);
  expect(events).toEqual([`waiting: ${RELAY_LOST}`, `error: ${RELAY_LOST}`]);
}, 20000);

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

test("a channel closing before the last file is asked for, from a sender that does not resume, is reported as the share's error", async () => {
  const { address } = await share([new File([new Uint8Array(3000)], "a.bin")], false);
  const connection = await r.openShare(address, true, LIMITS);
  const errors: string[] = [];
  connection.onerror = (error) => errors.push(error.message);
  channelCloses(connection);
  // Reported behind whatever arrived before the close.
  await vi.waitFor(() => expect(errors).toEqual(["Connection lost"]));
  expect(connection.finished).toBe(false);
}, 15000);

// The recipient reads the list; meanwhile the connection goes. The page calls again at once,
// and Download then gets every file from the new connection.
test.each(RELAY_FAULTS)(
  "through the relay, $fault before the download: the page calls again, stays ready, and the files arrive whole",
  async ({ inject }) => {
    const files = [patternedFile(700_000, "a.bin"), patternedFile(3000, "b.bin")];
    const { address, errors, transfers } = await share(files);
    const connection = await r.openShare(address, true, { ...LIMITS, retryFirstMs: 50 });
    const events: string[] = [];
    const failures: string[] = [];
    connection.onerror = (error) => failures.push(error.message);
    connection.idleHooks = {
      onreconnecting: () => events.push("reconnecting"),
      onreconnected: () => events.push("reconnected"),
    };
    inject(connection.session.sessionId);
    await vi.waitFor(() => expect(events).toEqual(["reconnecting", "reconnected"]), {
      timeout: 10000,
    });
    const saved: Saved[] = [];
    await connection.receiveAll(memorySink(saved));
    expect(saved.map((f) => [f.path, f.closed, f.aborted])).toEqual([
      ["a.bin", true, false],
      ["b.bin", true, false],
    ]);
    for (const [index, file] of files.entries()) {
      expect(await sha256(new Blob(saved[index].chunks))).toBe(await sha256(file));
    }
    expect(transfers).toHaveLength(2);
    expect({ failures, errors }).toEqual({ failures: [], errors: [] });
  },
  30000,
);

test("a connection lost before the download whose sender does not come back ends the share, and Download then fails with the reason", async () => {
  const links: string[] = [];
  // The sender waits 300 ms for its recipient; the recipient gives up after 3 s.
  const sending = t.startQuickShare((link) => links.push(link), undefined, undefined, 300);
  await vi.waitFor(() => expect(links).toHaveLength(1), { timeout: 4000 });
  const [keyText, sessionId] = links[0].split("#")[1].split(",");
  void sending.then((transfer) => {
    transfer.onerror = () => {};
    transfer.serveFiles([new File([new Uint8Array(3000)], "a.bin")]);
  });
  const connection = await r.openShare({ keyText, sessionId }, true, {
    callMs: 1000,
    retryFirstMs: 500,
    resumeWaitMs: 3000,
  });
  const failures: string[] = [];
  connection.onerror = (error) => failures.push(error.message);
  server.dropClients();
  await vi.waitFor(() => expect(failures).toEqual([r.SENDER_GONE]), { timeout: 10000 });
  await expect(connection.receiveAll(memorySink([]))).rejects.toThrow(r.SENDER_GONE);
}, 15000);

test("a file whose done report was lost with the connection counts as sent once the returning recipient asks for the next", async () => {
  const files = [patternedFile(40_000, "a.bin"), patternedFile(20_000, "b.bin")];
  const { address, errors, transfers, finished } = await share(files);
  const connection = await r.openShare(address, true, { ...LIMITS, retryFirstMs: 50 });
  let lost = false;
  const saved: Saved[] = [];
  await connection.receiveAll(memorySink(saved), {
    onprogress: (index, received, size) => {
      if (index !== 0 || received < size || lost) return;
      // The report that the first file is whole never leaves, and the connection goes.
      lost = true;
      connection.transfer.post = () => Promise.resolve(true);
      server.dropClients();
    },
  });
  expect(lost).toBe(true);
  expect(saved.map((f) => [f.path, f.closed])).toEqual([
    ["a.bin", true],
    ["b.bin", true],
  ]);
  expect(transfers).toHaveLength(2);
  await vi.waitFor(() => expect(finished).toEqual(["a.bin", "b.bin"]));
  expect(errors).toEqual([]);
}, 30000);

test("a call made while the page's own reconnect is under way waits for that connect and reaches the sender", async () => {
  const { address } = await share([new File([new Uint8Array(3000)], "a.bin")]);
  server.dropClients();
  await vi.waitFor(() => expect(s.connection.wsReady).toBe(false));
  const reconnecting = s.createWebSocket();
  expect(s.connection.wsConnecting).toBe(true);
  const connection = await r.openShare(address, true, LIMITS);
  await reconnecting;
  const saved: Saved[] = [];
  await connection.receiveAll(memorySink(saved));
  expect(saved.map((f) => [f.path, f.closed])).toEqual([["a.bin", true]]);
}, 15000);
