import { afterEach, beforeEach, describe, expect, test, vi, type MockInstance } from "vitest";
import { useHostSignallingSocket } from "../adapters/testing/hostSignalling";
import type { SignallingSession } from "./sessions";
import { FakeBridge } from "./testing/fakes";

type Signalling = typeof import("./index");

let s: Signalling;
let bridge: FakeBridge;
let log: MockInstance<typeof console.log>;
let warn: MockInstance<typeof console.warn>;

const flush = () => vi.advanceTimersByTimeAsync(0);

function logged(spy: MockInstance<(...args: unknown[]) => void>, text: string): unknown[][] {
  return spy.mock.calls.filter((args) => args[0] === text);
}

interface RecordingSession extends SignallingSession {
  events: string[];
  messages: unknown[];
  packets: { payload: number[]; type: number }[];
}

function fakeSession(sessionId: string): RecordingSession {
  const session: RecordingSession = {
    sessionId,
    events: [],
    messages: [],
    packets: [],
    close: () => session.events.push("close"),
    onmessage: (message) => session.messages.push(message),
    onbinarydata: (payload, type) =>
      session.packets.push({ payload: Array.from(new Uint8Array(payload)), type }),
    onwsopen: () => session.events.push("open"),
    onwsrestart: () => session.events.push("restart"),
    onwsclose: () => session.events.push("wsclose"),
  };
  return session;
}

function relayPacket(type: number, recipient: string, payload: number[]): Uint8Array {
  const packet = new Uint8Array(17 + payload.length);
  packet[0] = type & 0xff;
  packet.set(new TextEncoder().encode(recipient), 1);
  packet.set(new TextEncoder().encode("SENDER00"), 9);
  packet.set(payload, 17);
  return packet;
}

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  log = vi.spyOn(console, "log").mockImplementation(() => {});
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  s = await import("./index");
  await useHostSignallingSocket();
  bridge = new FakeBridge();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__skifflyHost;
});

describe("opening the connection", () => {
  test("opening asks the host for the connection main at the signalling endpoint", async () => {
    await s.createWebSocket();
    expect(bridge.host.callsOf("ws_connect")).toEqual([{ id: "main", url: s.SIGNALLING_URL }]);
    expect(s.connection.wsReady).toBe(true);
    expect(s.connection.wsConnecting).toBe(false);
  });

  test("opening while open makes no second connect", async () => {
    await s.createWebSocket();
    await s.createWebSocket();
    expect(bridge.connects).toBe(1);
    expect(logged(log, "[webrtc] WebSocket already open")).toHaveLength(1);
  });

  test("opening while a connect is under way returns at once", async () => {
    bridge.autoOpen = false;
    const first = s.createWebSocket();
    const second = s.createWebSocket();
    await Promise.all([first, second]);
    expect(bridge.connects).toBe(1);
    expect(logged(log, "[webrtc] WebSocket already connecting, skipping")).toHaveLength(1);
    expect(s.connection.wsConnecting).toBe(true);
  });

  test("a failed connect hands over the host's error and allows the next attempt", async () => {
    bridge.connectError = "WebSocket connect failed: refused";
    await expect(s.createWebSocket()).rejects.toThrow("WebSocket connect failed: refused");
    expect(s.connection.wsConnecting).toBe(false);
    bridge.connectError = null;
    await s.createWebSocket();
    expect(bridge.connects).toBe(2);
    expect(s.connection.wsReady).toBe(true);
  });

  test("a new open replaces the listeners of the previous one", async () => {
    const session = fakeSession("AAAAAAAA");
    s.rtcSessions.push(session);
    await s.createWebSocket();
    bridge.drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.connects).toBe(2);
    // Each open reaches the session once: the first call's listeners are gone.
    bridge.open();
    expect(session.events).toEqual([
      "open",
      "restart",
      "wsclose",
      "open",
      "restart",
      "open",
      "restart",
    ]);
  });
});

describe("keepalive", () => {
  test("a full stop 100 ms after the open, then every 5000 ms", async () => {
    await s.createWebSocket();
    await vi.advanceTimersByTimeAsync(99);
    expect(bridge.keepalives).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.keepalives).toBe(1);
    await vi.advanceTimersByTimeAsync(4899);
    expect(bridge.keepalives).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.keepalives).toBe(2);
    await vi.advanceTimersByTimeAsync(10000);
    expect(bridge.keepalives).toBe(4);
  });

  test("the keepalive of a closed connection stops; the next connection has its own", async () => {
    await s.createWebSocket();
    await vi.advanceTimersByTimeAsync(6000); // "." at 100 and 5000
    bridge.drop();
    await vi.advanceTimersByTimeAsync(1000); // reconnect and open at 7000
    expect(bridge.connects).toBe(2);
    await vi.advanceTimersByTimeAsync(10050); // "." at 7100, 12000, 17000
    expect(bridge.keepalives).toBe(5);
  });

  test("after the page closes the connection no keepalive is even attempted", async () => {
    await s.createWebSocket();
    await vi.advanceTimersByTimeAsync(200);
    bridge.sent.length = 0;
    await s.closeWebSocket();
    await flush();
    log.mockClear();
    warn.mockClear();
    await vi.advanceTimersByTimeAsync(20000);
    expect(bridge.sent).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
    expect(log).not.toHaveBeenCalled();
  });
});

describe("closing and reconnecting", () => {
  test("an unexpected close tells every session and reconnects 1000 ms later", async () => {
    const first = fakeSession("AAAAAAAA");
    const second = fakeSession("BBBBBBBB");
    s.rtcSessions.push(first, second);
    await s.createWebSocket();
    await vi.advanceTimersByTimeAsync(200); // past the first keepalive
    bridge.drop();
    expect(s.connection.wsReady).toBe(false);
    expect(first.events).toEqual(["open", "restart", "wsclose"]);
    expect(second.events).toEqual(["open", "restart", "wsclose"]);
    await vi.advanceTimersByTimeAsync(999);
    expect(bridge.connects).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.connects).toBe(2);
    expect(s.connection.wsReady).toBe(true);
    expect(first.events.slice(3)).toEqual(["open", "restart"]);
  });

  test("a reconnect that fails is tried again, waiting twice as long each time up to 8 s, until the server is back", async () => {
    const session = fakeSession("AAAAAAAA");
    s.rtcSessions.push(session);
    await s.createWebSocket();
    await vi.advanceTimersByTimeAsync(200); // past the first keepalive
    bridge.connectError = "WebSocket connect failed: refused";
    bridge.drop();
    // Attempts at 1, 3, 7, 15, 23 and 31 s after the close.
    const attempts: number[] = [];
    for (let second = 1; second <= 31; second++) {
      const before = bridge.connects;
      await vi.advanceTimersByTimeAsync(1000);
      if (bridge.connects > before) attempts.push(second);
    }
    expect(attempts).toEqual([1, 3, 7, 15, 23, 31]);
    bridge.connectError = null;
    await vi.advanceTimersByTimeAsync(8000);
    expect(s.connection.wsReady).toBe(true);
    // Logged in again: the session heard the new connection open.
    expect(session.events.slice(-2)).toEqual(["open", "restart"]);
    // The next loss waits the first delay again.
    bridge.drop();
    const reopened = bridge.connects;
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.connects).toBe(reopened + 1);
  });

  test("an error of the current connection clears the flags and leaves the rest to its close", async () => {
    const session = fakeSession("AAAAAAAA");
    s.rtcSessions.push(session);
    await s.createWebSocket();
    await vi.advanceTimersByTimeAsync(200); // past the first keepalive
    bridge.host.emit("ws-error-main", [bridge.gen, "reset by peer"]);
    expect(s.connection.wsReady).toBe(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.connects).toBe(1);
    expect(session.events).toEqual(["open", "restart"]);
    bridge.drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.connects).toBe(2);
  });

  test("after the page closes the connection, there is no reconnect and sends are dropped", async () => {
    await s.createWebSocket();
    await s.closeWebSocket();
    expect(bridge.host.callsOf("ws_close")).toEqual([{ id: "main" }]);
    expect(s.connection.wsReady).toBe(false);
    await flush(); // the host's close event
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.connects).toBe(1);
    warn.mockClear();
    await s.wsSend("hello");
    expect(bridge.host.callsOf("ws_send")).toEqual([]);
    expect(logged(warn, "[webrtc] wsSend: cannot send - wsReady=false, retries=")).toHaveLength(1);
  });

  test("closing during the wait before a reconnect cancels it", async () => {
    await s.createWebSocket();
    await vi.advanceTimersByTimeAsync(200); // past the first keepalive
    bridge.drop();
    await vi.advanceTimersByTimeAsync(500);
    await s.closeWebSocket();
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.connects).toBe(1);
  });

  test("a failed close leaves the flags as they were", async () => {
    await s.createWebSocket();
    bridge.host.respond("ws_close", () => {
      throw new Error("bridge gone");
    });
    await expect(s.closeWebSocket()).rejects.toThrow("bridge gone");
    expect(s.connection.wsReady).toBe(true);
  });
});

describe("generations", () => {
  test("events of an older generation are ignored, except an open", async () => {
    const session = fakeSession("AAAAAAAA");
    s.rtcSessions.push(session);
    await s.createWebSocket(); // generation 0
    bridge.open(5);

    bridge.deliver({ type: 11, targetId: "AAAAAAAA" }, 0);
    bridge.deliverBinary(relayPacket(14, "AAAAAAAA", [1]), 0);
    bridge.host.emit("ws-error-main", [0, "old failure"]);
    bridge.drop(0);
    expect(session.messages).toEqual([]);
    expect(session.packets).toEqual([]);
    expect(s.connection.wsReady).toBe(true);
    expect(logged(log, "[webrtc] Ignoring message from old gen:")).toEqual([
      ["[webrtc] Ignoring message from old gen:", 0, "current:", 5],
    ]);
    expect(logged(log, "[webrtc] Ignoring close from old gen:")).toHaveLength(1);
    expect(logged(log, "[webrtc] Ignoring error from old gen:")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.connects).toBe(1);

    // An open is taken whatever its number, even a lower one.
    bridge.open(3);
    bridge.deliver({ type: 11, targetId: "AAAAAAAA" }, 3);
    expect(session.messages).toHaveLength(1);
  });
});

describe("sending text", () => {
  test("a message goes out as one ws_send on the connection main", async () => {
    await s.createWebSocket();
    await s.wsSend('{"type":0}');
    expect(bridge.host.callsOf("ws_send")).toEqual([{ id: "main", message: '{"type":0}' }]);
  });

  test("a failed ws_send forces exactly one new connection and one retry", async () => {
    await s.createWebSocket();
    bridge.failingSends = 1;
    await s.wsSend("hello");
    expect(bridge.connects).toBe(2);
    expect(bridge.host.callsOf("ws_send")).toHaveLength(2);
    expect(bridge.sent).toEqual(["hello"]);
    expect(s.connection.wsReady).toBe(true);
  });

  test("a second failure drops the message", async () => {
    await s.createWebSocket();
    bridge.failingSends = 2;
    await s.wsSend("hello");
    expect(bridge.connects).toBe(2);
    expect(bridge.host.callsOf("ws_send")).toHaveLength(2);
    expect(bridge.sent).toEqual([]);
  });

  test("a send while down and not connecting opens the connection and then sends", async () => {
    bridge.autoOpen = false;
    const sending = s.wsSend("hello");
    await flush();
    expect(bridge.connects).toBe(1);
    await vi.advanceTimersByTimeAsync(120);
    bridge.open();
    await vi.advanceTimersByTimeAsync(50);
    await sending;
    expect(bridge.sent).toEqual(["hello"]);
  });

  test("a reconnect that does not open within 20 waits of 50 ms drops the message", async () => {
    bridge.autoOpen = false;
    const sending = s.wsSend("hello");
    await vi.advanceTimersByTimeAsync(1000);
    await sending;
    expect(bridge.host.callsOf("ws_send")).toEqual([]);
    expect(s.connection.wsConnecting).toBe(true);
  });

  test("a send while a connect is under way is dropped without a second connect", async () => {
    bridge.autoOpen = false;
    void s.createWebSocket();
    await s.wsSend("hello");
    await flush();
    expect(bridge.connects).toBe(1);
    expect(bridge.host.callsOf("ws_send")).toEqual([]);
  });

  test("a send whose reconnect fails gives up on the message, and the connection is tried again until it opens", async () => {
    bridge.connectError = "WebSocket connect failed: refused";
    await s.wsSend("hello");
    expect(bridge.connects).toBe(1);
    expect(s.connection.wsConnecting).toBe(false);
    expect(bridge.host.callsOf("ws_send")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.connects).toBe(2);
    bridge.connectError = null;
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.connects).toBe(3);
    expect(s.connection.wsReady).toBe(true);
    expect(bridge.host.callsOf("ws_send")).toEqual([]);
  });
});

describe("sending binary", () => {
  test("bytes go to ws_send_binary as the same Uint8Array while open, and are dropped while down", async () => {
    const bytes = new Uint8Array([4, 1, 2]);
    await s.wsSendBinary(bytes);
    expect(bridge.host.callsOf("ws_send_binary")).toEqual([]);
    await s.createWebSocket();
    await s.wsSendBinary(bytes);
    expect(bridge.host.callsOf("ws_send_binary")).toEqual([{ id: "main", data: bytes }]);
    expect(bridge.sentBinary[0]).toBe(bytes);
  });

  test("a binary send failure goes to the caller", async () => {
    await s.createWebSocket();
    bridge.host.respond("ws_send_binary", () => {
      throw new Error("Connection closed");
    });
    await expect(s.wsSendBinary(new Uint8Array(1))).rejects.toThrow("Connection closed");
  });
});

describe("routing", () => {
  test("a text message reaches the sessions whose id is its targetId", async () => {
    const a = fakeSession("AAAAAAAA");
    const b = fakeSession("BBBBBBBB");
    s.rtcSessions.push(a, b);
    await s.createWebSocket();
    bridge.deliver({ type: 13, targetId: "BBBBBBBB", candidate: {} });
    bridge.deliver({ type: 13, candidate: {} });
    bridge.deliver({ type: 13, targetId: "bbbbbbbb" });
    bridge.deliverText("not json");
    bridge.deliverText("null");
    expect(a.messages).toEqual([]);
    expect(b.messages).toEqual([{ type: 13, targetId: "BBBBBBBB", candidate: {} }]);
  });

  test.each([
    ["relay data for the session", 14, "AAAAAAAA", [{ payload: [7, 8], type: 14 }]],
    ["a packet budget for the session", 99, "AAAAAAAA", [{ payload: [7, 8], type: 99 }]],
    ["the page's own relay type", 4, "AAAAAAAA", []],
    ["a signed type byte", -1, "AAAAAAAA", []],
    ["relay data for nobody", 14, "ZZZZZZZZ", []],
  ])("binary: %s", async (_name, type, recipient, expected) => {
    const a = fakeSession("AAAAAAAA");
    s.rtcSessions.push(a);
    await s.createWebSocket();
    bridge.deliverBinary(relayPacket(type, recipient, [7, 8]));
    bridge.deliverBinary(Array.from(relayPacket(type, recipient, [7, 8])));
    expect(a.packets).toEqual([...expected, ...expected]);
  });

  test("a routed payload is a buffer of its own, not a view into the packet", async () => {
    const received: ArrayBuffer[] = [];
    s.rtcSessions.push({ ...fakeSession("AAAAAAAA"), onbinarydata: (p) => received.push(p) });
    await s.createWebSocket();
    const packet = relayPacket(14, "AAAAAAAA", [1, 2, 3]);
    bridge.deliverBinary(packet);
    packet.fill(0);
    expect(received[0].byteLength).toBe(3);
    expect(Array.from(new Uint8Array(received[0]))).toEqual([1, 2, 3]);
  });
});

describe("session registry", () => {
  test("a listener under an id in use replaces the old one, which logs out", async () => {
    await s.createWebSocket();
    const old = s.createRtcListener("AAAAAAAA");
    old.try_login();
    const replacement = s.createRtcListener("AAAAAAAA");
    expect(old.closed).toBe(true);
    expect(s.rtcSessions).toEqual([replacement]);
    await flush();
    expect(bridge.messages).toEqual([
      { type: 0, id: "AAAAAAAA" },
      { type: -1, sessionId: "AAAAAAAA" },
    ]);
  });

  test("a closed session leaves the registry, the others keep their order", () => {
    const a = s.createRtcSession("AAAAAAAA", null);
    const b = s.createRtcSession("BBBBBBBB", null);
    const c = s.createRtcListener("CCCCCCCC");
    b.close();
    expect(s.rtcSessions).toEqual([a, c]);
    s.closeSessionWithId("CCCCCCCC");
    expect(c.closed).toBe(true);
    expect(s.rtcSessions).toEqual([a]);
  });

  test("closing all sessions closes each and empties the registry", () => {
    s.closeAllSessions();
    expect(logged(log, "[webrtc] Closing all RTC sessions:")).toEqual([
      ["[webrtc] Closing all RTC sessions:", 0],
    ]);
    const a = s.createRtcSession("AAAAAAAA", null);
    const b = s.createRtcListener("BBBBBBBB");
    s.closeAllSessions();
    expect([a.closed, b.closed]).toEqual([true, true]);
    expect(s.rtcSessions).toEqual([]);
  });
});
