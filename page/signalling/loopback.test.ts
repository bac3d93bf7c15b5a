import { afterEach, beforeEach, expect, test, vi } from "vitest";
import {
  startLoopback,
  stopLoopback,
  type Loopback,
  type LoopbackSignallingServer,
} from "./testing/loopback";

type Signalling = typeof import("./index");

let s: Signalling;
let server: LoopbackSignallingServer;
let loopback: Loopback;

beforeEach(async () => {
  loopback = await startLoopback();
  server = loopback.server;
  s = await import("./index");
});

afterEach(() => stopLoopback(loopback, () => s.closeWebSocket()));

function until(check: () => boolean, what: string): Promise<void> {
  return vi.waitFor(() => expect(check(), what).toBe(true), { timeout: 4000, interval: 10 });
}

test("a caller and a listener meet on the relay through a real signalling connection", async () => {
  const listener = s.createRtcListener("LISTEN01");
  const announced: [InstanceType<Signalling["RtcSession"]>, unknown][] = [];
  listener.onrtcsession = (session, channel) => announced.push([session, channel]);
  await s.createWebSocket();
  await listener.listen(true);

  const caller = s.createRtcSession("CALLER01", null);
  const callerChannel = await caller.call("LISTEN01", true);
  await until(() => announced.length === 1, "the listener announces the relay");

  expect(callerChannel).toBeInstanceOf(s.RelayChannel);
  const outbound = callerChannel as InstanceType<Signalling["RelayChannel"]>;
  const [relaySession, inboundChannel] = announced[0];
  const inbound = inboundChannel as InstanceType<Signalling["RelayChannel"]>;
  expect(relaySession.sessionId).toBe("RELAY000");
  expect(outbound.targetId).toBe("RELAY000");
  expect(inbound.targetId).toBe("CALLER01");
  expect(server.received.map((m) => (m as { type: number }).type)).toEqual([0, 0, 1, 2, 5, 0, 6]);

  // The host keeps the budgets the server sets: the page's relay channels keep none.
  expect([outbound.dataPacketBudget, inbound.dataPacketBudget]).toEqual([undefined, undefined]);

  // A relay-sized packet goes each way unchanged, as binary frames.
  const big = new Uint8Array(512 * 1024).map((_, i) => (i * 31) & 0xff);
  const atListener: Uint8Array[] = [];
  const atCaller: Uint8Array[] = [];
  inbound.addEventListener("message", (e) => atListener.push(new Uint8Array(e.data)));
  outbound.addEventListener("message", (e) => atCaller.push(new Uint8Array(e.data)));
  outbound.send(big);
  inbound.send(Uint8Array.from([1, 2, 3]));
  await until(() => atListener.length === 1 && atCaller.length === 1, "both packets arrive");
  // Compared as buffers: a deep equality over half a million elements is needlessly slow.
  expect(atListener[0].length).toBe(big.length);
  expect(Buffer.compare(atListener[0], big)).toBe(0);
  expect(Array.from(atCaller[0])).toEqual([1, 2, 3]);
}, 10000);
