import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import {
  useHostSignallingSocket,
  useSocketWithoutRelayBudgets,
} from "../adapters/testing/hostSignalling";
import { FakeBridge } from "./testing/fakes";

type Signalling = typeof import("./index");

let s: Signalling;
let bridge: FakeBridge;

const ascii = (text: string) => Array.from(new TextEncoder().encode(text));
const flush = () => vi.advanceTimersByTimeAsync(0);

function budgetPacket(recipient: string, payload: number[]): Uint8Array {
  return Uint8Array.from([99, ...ascii(recipient), ...ascii("SERVER00"), ...payload]);
}

function dataPacket(recipient: string, payload: number[]): Uint8Array {
  return Uint8Array.from([14, ...ascii(recipient), ...ascii("PEERPEER"), ...payload]);
}

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  s = await import("./index");
  await useHostSignallingSocket();
  bridge = new FakeBridge();
  await s.createWebSocket();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__skifflyHost;
});

function channelFor(sessionId = "SSSSSSSS", targetId = "TTTTTTTT") {
  const session = s.createRtcSession(sessionId, null);
  return { session, channel: new s.RelayChannel(session, targetId) };
}

describe("relay channel", () => {
  test("a 3-byte payload leaves as a 20-byte packet: type 4, target, sender, payload", async () => {
    const { channel } = channelFor();
    channel.send(Uint8Array.from([0xaa, 0xbb, 0xcc]));
    await flush();
    expect(bridge.sentBinary).toHaveLength(1);
    expect(Array.from(bridge.sentBinary[0])).toEqual([
      4,
      ...ascii("TTTTTTTT"),
      ...ascii("SSSSSSSS"),
      0xaa,
      0xbb,
      0xcc,
    ]);
  });

  test("an overlong id stays inside its 8-byte field", () => {
    const { channel } = channelFor("SSSSSSSS", "TTTTTTTTXX");
    const packet = channel._constructPacket(Uint8Array.from([1]));
    expect(Array.from(packet)).toEqual([4, ...ascii("TTTTTTTT"), ...ascii("SSSSSSSS"), 1]);
  });

  test("the signalling connection closing closes the relay for good, saying why, and it sends nothing more", async () => {
    const { channel } = channelFor();
    const reasons: unknown[] = [];
    channel.onclose = (event) => reasons.push((event as { reason?: unknown }).reason);
    bridge.drop();
    await flush();
    expect(channel.readyState).toBe("closed");
    expect(reasons).toEqual([s.RELAY_LOST]);
    expect(s.RELAY_LOST).toMatch(/cannot resume/);
    // A reconnect does not bring the relay back, and a second close reports nothing more.
    await vi.advanceTimersByTimeAsync(2000);
    bridge.drop();
    await flush();
    channel.send(Uint8Array.from([1]));
    await flush();
    expect(channel.readyState).toBe("closed");
    expect(reasons).toHaveLength(1);
    expect(bridge.sentBinary).toHaveLength(0);
  });

  // A relay request and the connection's close can come in the same batch from the host: the
  // relay set up after the close has no server behind it, and must not wait for ever.
  test("a relay set up after its connection closed, or one whose connection came back, is lost, saying why", async () => {
    const session = s.createRtcSession("SSSSSSSS", null);
    bridge.drop();
    await flush();
    const late = new s.RelayChannel(session, "TTTTTTTT");
    const reasons: unknown[] = [];
    late.onclose = (event) => reasons.push((event as { reason?: unknown }).reason);
    await flush();
    expect([late.readyState, ...reasons]).toEqual(["closed", s.RELAY_LOST]);

    await vi.advanceTimersByTimeAsync(2000);
    await s.createWebSocket();
    const { channel } = channelFor("VVVVVVVV");
    channel.onclose = (event) => reasons.push((event as { reason?: unknown }).reason);
    channel.rtcSession.onwsrestart?.();
    expect([channel.readyState, ...reasons]).toEqual(["closed", s.RELAY_LOST, s.RELAY_LOST]);
  });

  test("it looks like an open data channel that buffers nothing", () => {
    const { channel } = channelFor();
    expect(channel.readyState).toBe("open");
    expect(channel.binaryType).toBe("arraybuffer");
    expect(channel.bufferedAmount).toBe(0);
  });

  test.each([
    ["text", "hello"],
    ["a bare buffer", new ArrayBuffer(4)],
    ["a number list", [1, 2]],
  ])("%s is not sent", async (_name, data) => {
    const { channel } = channelFor();
    channel.send(data);
    await flush();
    expect(bridge.sentBinary).toEqual([]);
  });

  test("while the connection is down packets are dropped", async () => {
    const { channel } = channelFor();
    await s.closeWebSocket();
    channel.send(new Uint8Array(2));
    await flush();
    expect(bridge.host.callsOf("ws_send_binary")).toEqual([]);
  });

  test("the packets still on their way to the host can be waited for, failed ones too", async () => {
    const { channel } = channelFor();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const answers: (() => void)[] = [];
    bridge.host.respond(
      "ws_send_binary",
      () =>
        new Promise<null>((resolve, reject) =>
          answers.push(
            answers.length === 1 ? () => reject("Connection closed") : () => resolve(null),
          ),
        ),
    );
    for (let i = 0; i < 3; i++) channel.send(Uint8Array.from([i]));
    await flush();
    let atMostOne = false;
    let none = false;
    void channel.whenInFlightAtMost(1).then(() => (atMostOne = true));
    void channel.whenInFlightAtMost(0).then(() => (none = true));
    await flush();
    expect([atMostOne, none]).toEqual([false, false]);
    answers[0]();
    await flush();
    expect([atMostOne, none]).toEqual([false, false]);
    answers[1](); // refused: no longer on its way either
    await flush();
    expect([atMostOne, none]).toEqual([true, false]);
    answers[2]();
    await flush();
    expect(none).toBe(true);
  });

  test("packets reach the host in the order of the sends", async () => {
    const { channel } = channelFor();
    for (let i = 0; i < 5; i++) channel.send(Uint8Array.from([i]));
    await flush();
    expect(bridge.sentBinary.map((packet) => packet[17])).toEqual([0, 1, 2, 3, 4]);
  });

  test("message listeners get every data packet in the order added; budgets reach none", () => {
    const { channel } = channelFor();
    const seen: string[] = [];
    channel.addEventListener("message", (event) => {
      expect(event.data).toBeInstanceOf(ArrayBuffer);
      seen.push(`first ${Array.from(new Uint8Array(event.data))}`);
    });
    channel.addEventListener("message", (event) =>
      seen.push(`second ${Array.from(new Uint8Array(event.data))}`),
    );
    channel.addEventListener("open", () => seen.push("open"));
    channel.addEventListener("close", () => seen.push("close"));
    bridge.deliverBinary(dataPacket("SSSSSSSS", [1, 2]));
    bridge.deliverBinary(budgetPacket("SSSSSSSS", [0, 0, 0, 1]));
    bridge.deliverBinary(dataPacket("OTHER000", [9]));
    bridge.deliverBinary(dataPacket("SSSSSSSS", [3]));
    expect(seen).toEqual(["first 1,2", "second 1,2", "first 3", "second 3"]);
  });
});

// On the share page the browser's socket carries the relay, and the channel keeps the budget.
describe("a relay channel that keeps its budget", () => {
  beforeEach(useSocketWithoutRelayBudgets);

  test("starts unlimited, and asks nobody", () => {
    const { channel } = channelFor();
    expect(channel.dataPacketBudget).toBe(Number.MAX_SAFE_INTEGER);
  });

  test.each([
    ["unlimited before any budget", null, 1],
    ["a budget of 5", 5, 1],
    ["a budget of 0 still sends", 0, 1],
  ])("%s", async (_name, budget, packets) => {
    const { channel } = channelFor();
    if (budget !== null) bridge.deliverBinary(budgetPacket("SSSSSSSS", [0, 0, 0, budget]));
    channel.send(new Uint8Array(4));
    await flush();
    expect(bridge.sentBinary).toHaveLength(packets);
    expect(bridge.host.callsOf("ws_relay_writable")).toEqual([]);
  });

  test("each packet sent counts one off the budget, and a spent budget holds the sender back", async () => {
    const { channel } = channelFor();
    bridge.deliverBinary(budgetPacket("SSSSSSSS", [0, 0, 0, 3]));
    let sent = 0;
    const sender = (async () => {
      for (let i = 0; i < 5; i++) {
        await channel.whenWritable(Infinity);
        channel.send(Uint8Array.from([i]));
        sent += 1;
      }
    })();
    await flush();
    expect([sent, channel.dataPacketBudget]).toEqual([3, 0]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sent).toBe(3);
    bridge.deliverBinary(budgetPacket("SSSSSSSS", [0, 0, 0, 4]));
    await sender;
    expect([sent, channel.dataPacketBudget]).toEqual([5, 2]);
    expect(bridge.sentBinary.map((packet) => packet[17])).toEqual([0, 1, 2, 3, 4]);
  });

  test("a sender waiting for budget goes on when the server's next budget arrives", async () => {
    const { channel } = channelFor();
    channel.setPacketBudget(0);
    let writable = false;
    void channel.whenWritable(1).then(() => (writable = true));
    await vi.advanceTimersByTimeAsync(5000);
    expect(writable).toBe(false);
    bridge.deliverBinary(budgetPacket("SSSSSSSS", [0, 0, 0, 3]));
    await flush();
    expect(writable).toBe(true);
  });

  test("a sender waiting for budget goes on once the session ends, and the channel is closed", async () => {
    const { session, channel } = channelFor();
    channel.setPacketBudget(0);
    let writable = false;
    void channel.whenWritable(1).then(() => (writable = true));
    await flush();
    expect([writable, channel.closed]).toEqual([false, false]);
    session.close();
    await flush();
    expect([writable, channel.closed]).toEqual([true, true]);
  });

  test.each([
    ["00 00 00 05", [0, 0, 0, 5], 5],
    ["00 00 01 00", [0, 0, 1, 0], 256],
    ["FF FF FF FF", [0xff, 0xff, 0xff, 0xff], -1],
    ["80 00 00 00", [0x80, 0, 0, 0], -2147483648],
    ["with trailing bytes", [0, 0, 0, 9, 1, 2], 9],
    ["too short to read", [0, 0, 5], Number.MAX_SAFE_INTEGER],
  ])("a budget packet %s sets the budget to %s", (_name, payload, expected) => {
    const { channel } = channelFor();
    bridge.deliverBinary(budgetPacket("SSSSSSSS", payload));
    expect(channel.dataPacketBudget).toBe(expected);
  });

  test.each([
    ["-1: the other end left", [0xff, 0xff, 0xff, 0xff], [1]],
    ["below -1 as well", [0x80, 0, 0, 0], [1]],
    ["0: nothing to send for now", [0, 0, 0, 0], []],
    ["a normal budget", [0, 0, 0, 64], []],
  ])("a server budget of %s closes the relay accordingly", async (_name, payload, closes) => {
    const { channel } = channelFor();
    const reasons: unknown[] = [];
    channel.onclose = (event) => reasons.push((event as { reason?: unknown }).reason);
    let writable = false;
    channel.setPacketBudget(0);
    void channel.whenWritable(1).then(() => (writable = true));
    bridge.deliverBinary(budgetPacket("SSSSSSSS", payload));
    // A second -1, or a budget that follows it, changes nothing.
    bridge.deliverBinary(budgetPacket("SSSSSSSS", payload));
    await flush();
    expect(reasons).toEqual(closes.map(() => s.RELAY_PEER_LEFT));
    expect(channel.readyState).toBe(closes.length > 0 ? "closed" : "open");
    expect(writable).toBe(closes.length > 0 || payload[3] > 0);
    channel.send(Uint8Array.from([1]));
    await flush();
    expect(bridge.sentBinary).toHaveLength(closes.length > 0 ? 0 : 1);
  });

  test("a budget replaces the previous one", () => {
    const { channel } = channelFor();
    bridge.deliverBinary(budgetPacket("SSSSSSSS", [0, 0, 0, 5]));
    bridge.deliverBinary(budgetPacket("SSSSSSSS", [0, 0, 0, 2]));
    expect(channel.dataPacketBudget).toBe(2);
  });

  test("a later relay channel on the same session takes its packets over", () => {
    const { session, channel } = channelFor();
    const later = new s.RelayChannel(session, "UUUUUUUU");
    bridge.deliverBinary(budgetPacket("SSSSSSSS", [0, 0, 0, 7]));
    expect(later.dataPacketBudget).toBe(7);
    expect(channel.dataPacketBudget).toBe(Number.MAX_SAFE_INTEGER);
  });
});

// In the app the host's bridge carries the relay and keeps the budget for every sender on it.
describe("a relay channel whose budget the host keeps", () => {
  test("keeps no count and asks the host, after the packets before, whether the next may go", async () => {
    const { channel } = channelFor();
    expect(channel.dataPacketBudget).toBeUndefined();
    bridge.deliverBinary(budgetPacket("SSSSSSSS", [0, 0, 0, 0]));
    expect(channel.dataPacketBudget).toBeUndefined();
    const answers: (() => void)[] = [];
    bridge.host.respond(
      "ws_relay_writable",
      () => new Promise<null>((resolve) => answers.push(() => resolve(null))),
    );
    channel.send(Uint8Array.from([1]));
    let writable = false;
    void channel.whenWritable(1).then(() => (writable = true));
    await flush();
    const calls = bridge.host.calls.map((call) => call.cmd);
    expect(calls.indexOf("ws_send_binary")).toBeLessThan(calls.indexOf("ws_relay_writable"));
    expect(bridge.host.callsOf("ws_relay_writable")).toEqual([
      { id: "main", sessionId: "SSSSSSSS" },
    ]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(writable).toBe(false);
    answers[0]();
    await flush();
    expect(writable).toBe(true);
  });

  test("asks only once few enough packets are on their way to the host", async () => {
    const { channel } = channelFor();
    const written: (() => void)[] = [];
    bridge.host.respond(
      "ws_send_binary",
      () => new Promise<null>((resolve) => written.push(() => resolve(null))),
    );
    for (let i = 0; i < 3; i++) channel.send(Uint8Array.from([i]));
    let writable = false;
    void channel.whenWritable(1).then(() => (writable = true));
    await flush();
    written[0]();
    await flush();
    expect([writable, bridge.host.callsOf("ws_relay_writable").length]).toEqual([false, 0]);
    written[1]();
    await flush();
    expect([writable, bridge.host.callsOf("ws_relay_writable").length]).toEqual([true, 1]);
  });

  test("a question the host has not answered ends once the session ends", async () => {
    const { session, channel } = channelFor();
    bridge.host.respond("ws_relay_writable", () => new Promise<null>(() => {}));
    let writable = false;
    void channel.whenWritable(1).then(() => (writable = true));
    await flush();
    expect(writable).toBe(false);
    session.close();
    await flush();
    expect([writable, channel.closed]).toEqual([true, true]);
  });

  test.each([
    ["-1: the other end left", [0xff, 0xff, 0xff, 0xff], true],
    ["0: nothing to send for now", [0, 0, 0, 0], false],
    ["a normal budget", [0, 0, 0, 64], false],
  ])("a server budget of %s ends the relay accordingly", async (_name, payload, ends) => {
    const { channel } = channelFor();
    const reasons: unknown[] = [];
    channel.onclose = (event) => reasons.push((event as { reason?: unknown }).reason);
    bridge.deliverBinary(budgetPacket("SSSSSSSS", payload));
    bridge.deliverBinary(budgetPacket("SSSSSSSS", payload));
    await flush();
    expect(reasons).toEqual(ends ? [s.RELAY_PEER_LEFT] : []);
    expect(channel.readyState).toBe(ends ? "closed" : "open");
    channel.send(Uint8Array.from([1]));
    await flush();
    expect(bridge.sentBinary).toHaveLength(ends ? 0 : 1);
    expect(s.RELAY_PEER_LEFT).toBe(
      "The other end of this share left the signalling server's relay. A share cannot resume: it has to be shared again.",
    );
  });
});
