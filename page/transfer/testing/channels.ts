// Channels for tests: an in-memory data-channel pair that queues what is sent (and counts
// it in bufferedAmount until it is delivered, with the platform's bufferedamountlow event),
// and a loopback relay for relay channels.
import { vi } from "vitest";
import { useHostSignallingSocket } from "../../adapters/testing/hostSignalling";
import { closeWebSocket, createWebSocket } from "../../signalling/connection";
import { FakeBridge } from "../../signalling/testing/fakes";
import { SignalType } from "../../signalling/signalType";
import { fromUtf8, utf8, type Bytes } from "../bytes";
import type { DataChannelLike } from "../dataChannelLink";

type Listener = (event: MessageEvent) => void;
type EventListener = (event: Event) => void;

export class TestDataChannel implements DataChannelLike {
  readyState = "open";
  binaryType = "arraybuffer";
  bufferedAmountLowThreshold = 0;
  peer: TestDataChannel | undefined;
  // Every message handed to send, as sent.
  readonly sent: Bytes[] = [];
  // How often the queued bytes have been looked at.
  bufferedAmountReads = 0;
  private queuedBytes = 0;
  private pretend = 0;
  private queue: Bytes[] = [];
  private listeners: Listener[] = [];
  private readonly events = new Map<string, EventListener[]>();

  get bufferedAmount(): number {
    this.bufferedAmountReads++;
    return this.queuedBytes + this.pretend;
  }

  /** Added to what is really queued, to stand for a slow link. */
  get pretendQueued(): number {
    return this.pretend;
  }

  set pretendQueued(bytes: number) {
    this.changeQueued(() => (this.pretend = bytes));
  }

  send(data: Bytes): void {
    if (this.readyState !== "open") throw new Error("InvalidStateError: channel not open");
    const copy = data.slice();
    this.sent.push(copy);
    this.queuedBytes += copy.byteLength;
    this.queue.push(copy);
    setTimeout(() => this.flush(), 0);
  }

  addEventListener(type: string, listener: Listener | EventListener): void {
    if (type === "message") {
      this.listeners.push(listener as Listener);
      return;
    }
    this.events.set(type, [...(this.events.get(type) ?? []), listener as EventListener]);
  }

  // Hands bytes to the listeners as the platform does: an ArrayBuffer in `data`.
  deliver(bytes: Uint8Array): void {
    const data = bytes.slice().buffer;
    for (const listener of this.listeners) listener({ data } as MessageEvent);
  }

  /** Raises a channel error, as the platform does. */
  fail(error: Error): void {
    const event = new Event("error") as Event & { error: Error };
    event.error = error;
    this.dispatch(event);
  }

  close(): void {
    for (const end of [this, this.peer]) {
      if (end === undefined || end.readyState === "closed") continue;
      end.readyState = "closed";
      end.dispatch(new Event("close"));
    }
  }

  private dispatch(event: Event): void {
    for (const listener of this.events.get(event.type) ?? []) listener(event);
  }

  // The platform's rule: bufferedamountlow when the queue falls to the threshold or below.
  private changeQueued(change: () => void): void {
    const before = this.queuedBytes + this.pretend;
    change();
    const now = this.queuedBytes + this.pretend;
    const threshold = this.bufferedAmountLowThreshold;
    if (before > threshold && now <= threshold) this.dispatch(new Event("bufferedamountlow"));
  }

  private flush(): void {
    const message = this.queue.shift();
    if (message === undefined) return;
    this.changeQueued(() => (this.queuedBytes -= message.byteLength));
    if (this.peer?.readyState === "open") this.peer.deliver(message);
  }
}

export function dataChannelPair(): [TestDataChannel, TestDataChannel] {
  const a = new TestDataChannel();
  const b = new TestDataChannel();
  a.peer = b;
  b.peer = a;
  return [a, b];
}

// A relay on the fake host: RELAY_DATA packets that the page hands to ws_send_binary come
// back as RELAY_DATA_IN for their recipient, and the test sets budgets as the server would.
export class LoopbackRelay {
  // Every packet the page sent, as sent.
  readonly packets: Bytes[] = [];

  constructor(private readonly bridge: FakeBridge) {
    bridge.host.respond("ws_send_binary", (args) => {
      const packet = Uint8Array.from(args.data as Uint8Array);
      this.packets.push(packet);
      const routed = packet.slice();
      routed[0] = SignalType.RELAY_DATA_IN;
      setTimeout(() => bridge.deliverBinary(routed), 0);
      return null;
    });
  }

  // The transfer packets (payloads) sent from one relay session.
  sentBy(sessionId: string): Bytes[] {
    return this.packets
      .filter((packet) => fromUtf8(packet.subarray(9, 17)) === sessionId)
      .map((packet) => packet.slice(17));
  }

  setBudget(sessionId: string, budget: number): void {
    const packet = new Uint8Array(21);
    packet[0] = SignalType.PACKET_BUDGET;
    packet.set(utf8(sessionId), 1);
    packet.set(utf8("SERVER00"), 9);
    new DataView(packet.buffer).setInt32(17, budget);
    this.bridge.deliverBinary(packet);
  }
}

/** A signalling connection on a fake bridge whose relay packets loop back; quiet while it opens. */
export async function openLoopbackSignalling(): Promise<{
  bridge: FakeBridge;
  relay: LoopbackRelay;
}> {
  const bridge = new FakeBridge();
  const relay = new LoopbackRelay(bridge);
  vi.spyOn(console, "log").mockImplementation(() => {});
  await useHostSignallingSocket();
  await createWebSocket();
  vi.restoreAllMocks();
  return { bridge, relay };
}

/** Closes the connection that openLoopbackSignalling opened, quietly. */
export async function closeLoopbackSignalling(): Promise<void> {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  await closeWebSocket();
  await new Promise((resolve) => setTimeout(resolve, 10));
  vi.restoreAllMocks();
}
