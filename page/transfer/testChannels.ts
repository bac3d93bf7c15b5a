// In-memory channels for tests: a data-channel pair that queues what is sent (and counts
// it in bufferedAmount until it is delivered), and relay channels behind a small relay
// that routes packets and whose budgets the test sets.
import type { Bytes } from "./bytes";
import type { TransferChannel } from "./channel";

type Listener = (event: MessageEvent) => void;

abstract class TestChannel implements TransferChannel {
  readyState = "open";
  bufferedAmount = 0;
  binaryType = "arraybuffer";
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  // Every message handed to send, as sent.
  readonly sent: Bytes[] = [];
  private listeners: Listener[] = [];

  abstract send(data: Bytes): void;

  addEventListener(type: string, listener: Listener): void {
    if (type === "message") this.listeners.push(listener);
  }

  // Hands bytes to the listeners as the platform would: an ArrayBuffer in `data`.
  deliver(bytes: Uint8Array): void {
    const data = bytes.slice().buffer;
    for (const listener of this.listeners) listener({ data } as MessageEvent);
  }
}

export class TestDataChannel extends TestChannel {
  peer: TestDataChannel | undefined;
  // While held, sent messages stay queued (and counted) until release().
  held = false;
  private queue: Bytes[] = [];

  send(data: Bytes): void {
    if (this.readyState !== "open") throw new Error("InvalidStateError: channel not open");
    const copy = data.slice();
    this.sent.push(copy);
    this.bufferedAmount += copy.byteLength;
    this.queue.push(copy);
    if (!this.held) this.scheduleFlush();
  }

  release(): void {
    this.held = false;
    this.scheduleFlush();
  }

  close(): void {
    for (const end of [this, this.peer]) {
      if (end === undefined || end.readyState === "closed") continue;
      end.readyState = "closed";
      end.onclose?.({ type: "close" });
    }
  }

  private scheduleFlush(): void {
    setTimeout(() => {
      while (!this.held && this.queue.length > 0) {
        const message = this.queue.shift()!;
        this.bufferedAmount -= message.byteLength;
        if (this.peer?.readyState === "open") this.peer.deliver(message);
      }
    }, 0);
  }
}

export function dataChannelPair(): [TestDataChannel, TestDataChannel] {
  const a = new TestDataChannel();
  const b = new TestDataChannel();
  a.peer = b;
  b.peer = a;
  return [a, b];
}

export class TestRelayChannel extends TestChannel {
  dataPacketBudget = Number.MAX_SAFE_INTEGER;

  constructor(
    private readonly relay: TestRelay,
    readonly sessionId: string,
    readonly targetId: string,
  ) {
    super();
  }

  calculateBufferedAmount(): void {
    this.bufferedAmount = 0;
  }

  // Like the relay channel: refused only below 0, never reported.
  send(data: Bytes): void {
    if (this.dataPacketBudget < 0) return;
    const copy = data.slice();
    this.sent.push(copy);
    this.relay.route(this.targetId, copy);
  }
}

export class TestRelay {
  private channels = new Map<string, TestRelayChannel>();

  pair(firstId: string, secondId: string): [TestRelayChannel, TestRelayChannel] {
    const a = new TestRelayChannel(this, firstId, secondId);
    const b = new TestRelayChannel(this, secondId, firstId);
    this.channels.set(firstId, a);
    this.channels.set(secondId, b);
    return [a, b];
  }

  // Replaces the budget of the channel owned by that session, as a budget packet does.
  setBudget(sessionId: string, budget: number): void {
    const channel = this.channels.get(sessionId);
    if (channel) channel.dataPacketBudget = budget;
  }

  route(targetId: string, packet: Bytes): void {
    setTimeout(() => this.channels.get(targetId)?.deliver(packet), 0);
  }
}
