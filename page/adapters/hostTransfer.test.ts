// Files the host holds, served by the page's transfer and sent by the host: the key handed over
// once per share, streams asked for after what the page sent before, and the edges (the
// recipient's error, a file that changed, a lost connection) as the page's own sender has them.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import type { HostFile } from "../host/files";
import { createRtcSession } from "../signalling/registry";
import { RELAY_LOST, RelayChannel } from "../signalling/relayChannel";
import { closeAllSessions } from "../signalling/sessions";
import { SignalType } from "../signalling/signalType";
import type { FakeBridge } from "../signalling/testing/fakes";
import type { LoopbackRelay } from "../transfer/testing/channels";
import { controlPacket, type ControlMessage } from "../transfer/control";
import { sealEnvelope } from "../transfer/envelope";
import { FileTransfer, relayStalledText } from "../transfer/fileTransfer";
import { generateShareKey } from "../transfer/shareKey";
import { SEND_AHEAD } from "../transfer/sizes";
import { closeLoopbackSignalling, openLoopbackSignalling } from "../transfer/testing/channels";
import { HostTransfer } from "./hostTransfer";

const SENDER_ID = "SENDER01";
const RECEIVER_ID = "RECEIVE1";

let bridge: FakeBridge;
let relay: LoopbackRelay;
let hostTransfer: HostTransfer;

beforeAll(async () => {
  ({ bridge, relay } = await openLoopbackSignalling());
});

afterAll(closeLoopbackSignalling);

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  for (const cmd of [
    "transfer.begin_share",
    "transfer.end_share",
    "transfer.stream",
    "transfer.allow",
    "transfer.stop",
  ]) {
    bridge.host.respond(cmd, () => null);
  }
  hostTransfer = new HostTransfer();
});

afterEach(() => {
  closeAllSessions();
  relay.forgetBudgets();
  bridge.host.calls.length = 0;
  vi.restoreAllMocks();
});

const files: HostFile[] = [
  { handle: "h1", relativePath: "dir/a.bin", name: "a.bin", size: 5, type: "" },
  { handle: "h2", relativePath: "b.txt", name: "b.txt", size: 7, type: "text/plain" },
];

const big: HostFile = { handle: "h3", relativePath: "c.bin", name: "c.bin", size: 2e6, type: "" };

async function serving(served: HostFile[] = files) {
  const key = await generateShareKey();
  const channel = new RelayChannel(createRtcSession(SENDER_ID), RECEIVER_ID);
  const transfer = new FileTransfer(channel, key, hostTransfer);
  const errors: string[] = [];
  const events: string[] = [];
  transfer.onfilebegin = (r) => events.push(`begin ${r.name}`);
  transfer.onprogress = (p, r) => events.push(`progress ${r.name} ${p.now}`);
  transfer.onfilefinished = (r) => events.push(`finished ${r.name}`);
  transfer.onerror = (e) => errors.push(e.message);
  transfer.serveFiles(served);
  const ask = async (message: ControlMessage) => {
    const envelope = await sealEnvelope(key, controlPacket(message));
    channel.onbinarydata(envelope.slice().buffer, SignalType.RELAY_DATA_IN);
  };
  const streams = () => bridge.host.callsOf("transfer.stream");
  const streamed = (count: number) =>
    vi.waitFor(() => expect(streams()).toHaveLength(count), { timeout: 5000 });
  return { key, channel, transfer, errors, events, ask, streams, streamed };
}

describe("a file the host holds", () => {
  test("is streamed by the host after the list has reached it, under a key handed over once", async () => {
    const share = await serving();
    await share.ask({ type: "list" });
    await share.ask({ type: "download", index: 0 });
    await share.streamed(1);
    const calls = bridge.host.calls.map((call) => call.cmd);
    expect(calls.lastIndexOf("ws_send_binary")).toBeLessThan(calls.indexOf("transfer.stream"));
    const [begin] = bridge.host.callsOf("transfer.begin_share");
    const raw = new Uint8Array(await crypto.subtle.exportKey("raw", share.key));
    expect(begin.key).toEqual(raw);
    const stream = share.streams()[0];
    expect(stream).toEqual({
      stream: expect.any(Number),
      handle: "h1",
      upTo: SEND_AHEAD,
      relay: { connection: "main", targetId: RECEIVER_ID, sessionId: SENDER_ID },
    });
    expect(share.events).toEqual(["begin a.bin"]);

    bridge.host.emit("transfer-sent", { stream: stream.stream });
    await share.ask({ type: "progress", now: 5, max: 5, done: true });
    await share.ask({ type: "download", index: 1 });
    await share.streamed(2);
    expect(share.streams()[1]).toMatchObject({ handle: "h2" });
    expect(share.streams()[1].stream).not.toBe(stream.stream);
    expect(bridge.host.callsOf("transfer.begin_share")).toHaveLength(1);
    expect(share.events).toEqual([
      "begin a.bin",
      "progress a.bin 5",
      "finished a.bin",
      "begin b.txt",
    ]);
    expect(share.errors).toEqual([]);
  });

  test("goes only so far past what the recipient reports it holds, and on as its reports come", async () => {
    const share = await serving([big]);
    await share.ask({ type: "list" });
    await share.ask({ type: "download", index: 0 });
    await share.streamed(1);
    const { stream, upTo } = share.streams()[0];
    expect(upTo).toBe(SEND_AHEAD);
    // A report that does not move the limit on (an old one, or a repeat) is not passed on.
    for (const now of [507904, 507904, 4000, 1523712]) {
      await share.ask({ type: "progress", now, max: big.size, done: false });
    }
    await vi.waitFor(() => expect(share.events).toHaveLength(5));
    expect(bridge.host.callsOf("transfer.allow")).toEqual([
      { stream, upTo: 507904 + SEND_AHEAD },
      { stream, upTo: 1523712 + SEND_AHEAD },
    ]);
  });

  test("the relay's budget stays with the host: the page's packets after a host stream spend what the stream left, and wait for more", async () => {
    const share = await serving();
    relay.setBudget(SENDER_ID, 8);
    await share.ask({ type: "list" });
    await share.ask({ type: "download", index: 0 });
    await share.streamed(1);
    const first = share.streams()[0];
    // The stream asks for no budget and its end hands none back.
    expect(first.relay).toEqual({
      connection: "main",
      targetId: RECEIVER_ID,
      sessionId: SENDER_ID,
    });
    relay.hostSent(SENDER_ID, relay.budgetOf(SENDER_ID)!);
    bridge.host.emit("transfer-sent", { stream: first.stream });
    await share.ask({ type: "progress", now: 5, max: 5, done: true });
    await vi.waitFor(() => expect(share.events).toContain("finished a.bin"));

    // The list asked for again waits in the page for the host's budget, not in the host.
    const before = relay.sentBy(SENDER_ID).length;
    await share.ask({ type: "list" });
    await vi.waitFor(() =>
      expect(bridge.host.callsOf("ws_relay_writable").length).toBeGreaterThan(0),
    );
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect([relay.sentBy(SENDER_ID).length, relay.held(SENDER_ID)]).toEqual([before, 0]);
    relay.setBudget(SENDER_ID, 4);
    await vi.waitFor(() => expect(relay.sentBy(SENDER_ID)).toHaveLength(before + 1));
    expect(relay.budgetOf(SENDER_ID)).toBe(3);
    expect(share.errors).toEqual([]);
  });

  test("stops at the recipient's error, and the requests queued behind it are dropped", async () => {
    const share = await serving();
    await share.ask({ type: "download", index: 0 });
    await share.streamed(1);
    await share.ask({ type: "download", index: 1 });
    await share.ask({ type: "error", message: "cancel" });
    await vi.waitFor(() => expect(share.errors).toEqual(["User canceled"]));
    await vi.waitFor(() =>
      expect(bridge.host.callsOf("transfer.stop")).toEqual([{ stream: share.streams()[0].stream }]),
    );
    await new Promise((done) => setTimeout(done, 20));
    expect(share.streams()).toHaveLength(1);
    // A later request is served afresh.
    await share.ask({ type: "download", index: 1 });
    await share.streamed(2);
    expect(share.errors).toEqual(["User canceled"]);
  });

  test.each([
    ["a.bin changed after it was chosen", "a.bin changed after it was chosen"],
    [
      "a.bin can no longer be read: Permission denied",
      "a.bin can no longer be read: Permission denied",
    ],
    ["Connection lost", "Connection lost"],
  ])(
    "that fails with %j is reported once and drops the requests behind it",
    async (text, shown) => {
      const share = await serving();
      await share.ask({ type: "download", index: 0 });
      await share.streamed(1);
      const log = vi.spyOn(console, "log").mockImplementation(() => {});
      await share.ask({ type: "download", index: 1 });
      await vi.waitFor(() =>
        expect(log).toHaveBeenCalledWith(
          "[FileTransfer] Queued until the current file is done:",
          "b.txt",
        ),
      );
      bridge.host.emit("transfer-error", { stream: share.streams()[0].stream, message: text });
      await vi.waitFor(() => expect(share.errors).toEqual([shown]));
      await new Promise((done) => setTimeout(done, 20));
      expect(share.streams()).toHaveLength(1);
      expect(share.errors).toEqual([shown]);
      expect(share.events).toEqual(["begin a.bin"]);
    },
  );

  // The host's texts for a relay that is gone, or whose budget stopped coming.
  test.each([RELAY_LOST, relayStalledText(30000)])(
    "for a recipient that resumes, starts at the relay packet holding the asked offset, and a stream ended by %s waits for the recipient",
    async (lost) => {
      const share = await serving([big]);
      share.transfer.offersResume = true;
      const dropped: string[] = [];
      share.transfer.ondropped = (reason) => dropped.push(reason);
      await share.ask({ type: "list", resume: "token" });
      await share.ask({ type: "download", index: 0, offset: 600000 });
      await share.streamed(1);
      expect(share.streams()[0]).toMatchObject({
        handle: "h3",
        offset: 507904,
        upTo: 507904 + SEND_AHEAD,
      });
      bridge.host.emit("transfer-error", { stream: share.streams()[0].stream, message: lost });
      await vi.waitFor(() => expect(dropped).toEqual([lost]));
      expect(share.errors).toEqual([]);
    },
  );

  test("for a recipient that does not resume, ignores an offset and fails when the relay is lost", async () => {
    const share = await serving([big]);
    share.transfer.offersResume = true;
    share.transfer.ondropped = () => share.errors.push("dropped");
    await share.ask({ type: "list" });
    await share.ask({ type: "download", index: 0, offset: 600000 });
    await share.streamed(1);
    expect(share.streams()[0]).not.toHaveProperty("offset");
    bridge.host.emit("transfer-error", { stream: share.streams()[0].stream, message: RELAY_LOST });
    await vi.waitFor(() => expect(share.errors).toEqual([RELAY_LOST]));
  });

  test("that the host refuses to stream is reported with the host's text", async () => {
    const share = await serving();
    bridge.host.respond("transfer.stream", () => {
      throw new Error("no file for this handle");
    });
    await share.ask({ type: "download", index: 0 });
    await vi.waitFor(() => expect(share.errors).toEqual(["no file for this handle"]));
  });

  test("stops when the share ends, and the host forgets the key", async () => {
    const share = await serving();
    await share.ask({ type: "download", index: 0 });
    await share.streamed(1);
    closeAllSessions();
    // As the window does when it resets or the next share starts.
    hostTransfer.endShare();
    await vi.waitFor(() => expect(bridge.host.callsOf("transfer.end_share")).toHaveLength(1));
    // The host has stopped the stream: a late event for it changes nothing.
    await vi.waitFor(() => expect(share.errors).toEqual(["Stopped"]));
    const seen = [...share.events, ...share.errors];
    bridge.host.emit("transfer-sent", { stream: share.streams()[0].stream });
    await new Promise((done) => setTimeout(done, 20));
    expect([...share.events, ...share.errors]).toEqual(seen);
  });
});
