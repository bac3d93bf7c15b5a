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

interface HeldPacket {
  packet: Bytes;
  written(): void;
  refused(text: string): void;
}

interface Question {
  answer(): void;
  refuse(text: string): void;
}

// A relay on the fake host: RELAY_DATA packets that the page hands to ws_send_binary come
// back as RELAY_DATA_IN for their recipient, and the test sets budgets as the server would.
// The fake host keeps each sender's budget as the host's bridge does: the latest grant less
// the packets sent since, a packet without budget held (its reply with it) until a grant, and
// ws_relay_writable answered once a packet would leave at once.
export class LoopbackRelay {
  // Every packet that left the host, as sent.
  readonly packets: Bytes[] = [];
  private readonly budgets = new Map<string, number>();
  private readonly waiting = new Map<string, HeldPacket[]>();
  private readonly asking = new Map<string, Question[]>();

  constructor(private readonly bridge: FakeBridge) {
    bridge.host.respond("ws_send_binary", (args) =>
      this.send(Uint8Array.from(args.data as Uint8Array)),
    );
    bridge.host.respond("ws_relay_writable", (args) => this.whenWritable(args.sessionId as string));
  }

  // The transfer packets (payloads) sent from one relay session.
  sentBy(sessionId: string): Bytes[] {
    return this.packets
      .filter((packet) => fromUtf8(packet.subarray(9, 17)) === sessionId)
      .map((packet) => packet.slice(17));
  }

  /** What the host leaves of a sender's budget; undefined before its first grant. */
  budgetOf(sessionId: string): number | undefined {
    return this.budgets.get(sessionId);
  }

  /** The sender's packets that the host holds for want of budget. */
  held(sessionId: string): number {
    return this.waiting.get(sessionId)?.length ?? 0;
  }

  /** Forgets every sender's budget, as the server forgets a relay whose sessions ended. */
  forgetBudgets(): void {
    for (const held of [...this.waiting.values()].flat()) held.refused("Connection closed");
    for (const question of [...this.asking.values()].flat()) question.refuse("Connection closed");
    this.budgets.clear();
    this.waiting.clear();
    this.asking.clear();
  }

  /** Stands for `count` packets of the host's own stream on the relay: the same budget. */
  hostSent(sessionId: string, count: number): void {
    const budget = this.budgets.get(sessionId);
    if (budget === undefined) return;
    if (count > budget) throw new Error("the host never sends beyond the budget");
    this.budgets.set(sessionId, budget - count);
  }

  // As the host: the grant is read (and spent on what waits) before the page has the packet.
  setBudget(sessionId: string, budget: number): void {
    this.budgets.set(sessionId, budget);
    if (budget < 0) {
      for (const held of this.waiting.get(sessionId)?.splice(0) ?? []) {
        held.refused("The other end left the relay");
      }
      for (const question of this.asking.get(sessionId)?.splice(0) ?? []) {
        question.refuse("The other end left the relay");
      }
    } else {
      this.release(sessionId);
    }
    const packet = new Uint8Array(21);
    packet[0] = SignalType.PACKET_BUDGET;
    packet.set(utf8(sessionId), 1);
    packet.set(utf8("SERVER00"), 9);
    new DataView(packet.buffer).setInt32(17, budget);
    this.bridge.deliverBinary(packet);
  }

  private writable(sessionId: string): boolean {
    const budget = this.budgets.get(sessionId);
    return this.held(sessionId) === 0 && (budget === undefined || budget > 0);
  }

  private send(packet: Bytes): Promise<null> {
    const sessionId = fromUtf8(packet.subarray(9, 17));
    if ((this.budgets.get(sessionId) ?? 0) < 0) {
      return Promise.reject(new Error("The other end left the relay"));
    }
    return new Promise((resolve, reject) => {
      const held = {
        packet,
        written: () => resolve(null),
        refused: (text: string) => reject(new Error(text)),
      };
      const waiting = this.waiting.get(sessionId) ?? [];
      this.waiting.set(sessionId, [...waiting, held]);
      this.release(sessionId);
    });
  }

  private whenWritable(sessionId: string): Promise<null> | null {
    if ((this.budgets.get(sessionId) ?? 0) < 0) throw new Error("The other end left the relay");
    if (this.writable(sessionId)) return null;
    return new Promise((resolve, reject) => {
      const asking = this.asking.get(sessionId) ?? [];
      this.asking.set(sessionId, [
        ...asking,
        { answer: () => resolve(null), refuse: (text) => reject(new Error(text)) },
      ]);
    });
  }

  private release(sessionId: string): void {
    const waiting = this.waiting.get(sessionId) ?? [];
    for (;;) {
      const budget = this.budgets.get(sessionId);
      if (budget !== undefined && budget <= 0) break;
      const held = waiting.shift();
      if (held === undefined) break;
      if (budget !== undefined) this.budgets.set(sessionId, budget - 1);
      this.packets.push(held.packet);
      const routed = held.packet.slice();
      routed[0] = SignalType.RELAY_DATA_IN;
      setTimeout(() => this.bridge.deliverBinary(routed), 0);
      held.written();
    }
    if (!this.writable(sessionId)) return;
    for (const question of this.asking.get(sessionId)?.splice(0) ?? []) question.answer();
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
