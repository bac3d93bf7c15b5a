// The page's RTCDataChannel on a host data channel. Bytes cross as Uint8Array both ways.
// bufferedAmount comes from one stream of host reports ("rtc-bufferedamount", after each send
// request and as the channel's queue falls): what send() was handed, less what the host has
// taken, plus what the host's channel still holds. Each request carries the page's running
// count (`upTo`) and the host's report echoes the last one it dealt with as `taken`. A sender
// throttling on bufferedAmount sees it grow at once, and it falls only when the host says so.
import { invoke } from "./bridge";
import { toBytes } from "./bytes";
import { HandlerEventTarget } from "./rtcEvents";
import type { RtcEventTarget, RtcRouter } from "./rtcRouter";

/** The largest message a channel takes until the host reports what its peer agreed to. */
export const DEFAULT_MAX_MESSAGE_SIZE = 65536;
/** The most bytes of binary messages packed into one request to the host. */
export const BATCH_BYTES = 1024 * 1024;

interface Outgoing {
  size: number;
  text?: string;
  bytes?: Uint8Array;
}

export interface ChannelInfo {
  label: string;
  protocol?: string;
  ordered?: boolean;
  id?: number | null;
  readyState?: RTCDataChannelState;
  /** What the peer takes; null for no limit. */
  maxMessageSize?: number | null;
}

/** The host's figure as a limit: null (the peer set none) is no limit. */
function limitOf(size: unknown, otherwise: number): number {
  if (size === null) return Infinity;
  return typeof size === "number" && size > 0 ? size : otherwise;
}

type Handler = ((this: unknown, event: Event) => unknown) | null;

function bytesOf(data: unknown): Uint8Array {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data))
    return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("Data channel messages must be strings or byte arrays");
}

/** An ArrayBuffer holding exactly these bytes. */
function arrayBufferOf(bytes: Uint8Array): ArrayBuffer {
  if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength) {
    return bytes.buffer as ArrayBuffer;
  }
  return bytes.slice().buffer as ArrayBuffer;
}

export class HostDataChannel extends HandlerEventTarget implements RtcEventTarget {
  readonly label: string;
  readonly protocol: string;
  readonly ordered: boolean;
  id: number | null;
  readyState: RTCDataChannelState;
  binaryType: BinaryType = "arraybuffer";
  readonly maxPacketLifeTime: number | null = null;
  readonly maxRetransmits: number | null = null;
  readonly negotiated = false;
  /** The largest message send() takes: what the peer agreed to, once the host has said. */
  maxMessageSize: number;

  onopen: Handler = null;
  onmessage: Handler = null;
  onclose: Handler = null;
  onclosing: Handler = null;
  onerror: Handler = null;
  onbufferedamountlow: Handler = null;

  private hostId: number | null = null;
  /** Bytes handed to send() since the channel was made. */
  private handedOver = 0;
  /** Of those, the bytes put into requests to the host so far. */
  private requested = 0;
  /** The host's last report: the running count through its last request dealt with, its queue. */
  private report = { taken: 0, queued: 0 };
  private lowThreshold = 0;
  private readonly ready: Promise<number>;
  private readonly outgoing: Outgoing[] = [];
  private sending = false;
  private readonly sentWaiters: (() => void)[] = [];

  constructor(
    private readonly router: RtcRouter,
    info: ChannelInfo,
    hostId: number | Promise<number>,
  ) {
    super();
    this.label = info.label;
    this.protocol = info.protocol ?? "";
    this.ordered = info.ordered ?? true;
    this.id = info.id ?? null;
    this.readyState = info.readyState ?? "connecting";
    this.maxMessageSize = limitOf(info.maxMessageSize, DEFAULT_MAX_MESSAGE_SIZE);
    this.ready = Promise.resolve(hostId);
    // A known id registers at once: the channel's events may follow in the same batch.
    if (typeof hostId === "number") {
      this.hostId = hostId;
      router.addChannel(hostId, this);
      return;
    }
    this.ready.then(
      (id) => {
        this.hostId = id;
        if (this.readyState === "closed") return;
        router.addChannel(id, this);
      },
      (err: unknown) => this.fail(err),
    );
  }

  get bufferedAmount(): number {
    return this.handedOver - this.report.taken + this.report.queued;
  }

  get bufferedAmountLowThreshold(): number {
    return this.lowThreshold;
  }

  /** The host reports its queue when it falls to this level, so the low event comes on time. */
  set bufferedAmountLowThreshold(bytes: number) {
    const threshold = Math.max(0, Math.floor(Number(bytes) || 0));
    if (threshold === this.lowThreshold) return;
    this.lowThreshold = threshold;
    void this.ready
      .then((channel) => {
        if (this.readyState === "closed") return;
        return invoke("rtc.set_buffered_amount_low_threshold", { channel, threshold });
      })
      .catch((err: unknown) => console.warn("[webrtc] setting the low threshold failed:", err));
  }

  send(data: string | Blob | ArrayBuffer | ArrayBufferView): void {
    if (this.readyState !== "open") {
      throw new DOMException(`Data channel is ${this.readyState}`, "InvalidStateError");
    }
    let message: Outgoing;
    if (typeof data === "string") {
      message = { size: new TextEncoder().encode(data).byteLength, text: data };
    } else {
      const bytes = bytesOf(data).slice(); // a copy, as the caller may reuse its buffer
      message = { size: bytes.byteLength, bytes };
    }
    if (message.size > this.maxMessageSize) {
      throw new TypeError(
        `Message of ${message.size} bytes exceeds the ${this.maxMessageSize}-byte limit of the connection`,
      );
    }
    this.handedOver += message.size;
    this.outgoing.push(message);
    if (!this.sending) void this.sendOutgoing();
  }

  /**
   * The host's id for this channel, once every message sent so far has reached the host: what
   * the host sends on the channel from then on leaves after them.
   */
  async hostChannelAfterSent(): Promise<number> {
    const id = await this.ready;
    while (this.sending || this.outgoing.length > 0) {
      await new Promise<void>((resolve) => this.sentWaiters.push(resolve));
    }
    return id;
  }

  close(): void {
    if (this.readyState === "closing" || this.readyState === "closed") return;
    this.readyState = "closing";
    void this.ready
      .then((channel) => invoke("rtc.close_channel", { channel }))
      .catch((err: unknown) => console.warn("[webrtc] closing a data channel failed:", err));
  }

  handleHostEvent(name: string, payload: Record<string, unknown>): void {
    switch (name) {
      case "rtc-open":
        if (this.readyState !== "connecting") return;
        this.maxMessageSize = limitOf(payload.maxMessageSize, this.maxMessageSize);
        this.readyState = "open";
        this.dispatchEvent(new Event("open"));
        break;
      case "rtc-message":
        this.deliver(payload);
        break;
      case "rtc-bufferedamount": {
        const { taken, bufferedAmount: queued } = payload;
        if (typeof taken !== "number" || typeof queued !== "number") return;
        this.amountChanges(
          () => (this.report = { taken: Math.max(taken, this.report.taken), queued }),
        );
        break;
      }
      case "rtc-error": {
        const event = new Event("error") as Event & { error?: Error };
        event.error = new Error(String(payload.message ?? "Data channel error"));
        this.dispatchEvent(event);
        break;
      }
      case "rtc-close":
        this.closedByHost(true);
        break;
    }
  }

  /** The connection has closed: the channel ends, with or without its close event. */
  closedByHost(notify: boolean): void {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    // What was not yet taken never will be; the figure stays as it was, as the web API keeps it.
    this.outgoing.length = 0;
    for (const wake of this.sentWaiters.splice(0)) wake();
    if (this.hostId !== null) this.router.removeChannel(this.hostId);
    if (notify) this.dispatchEvent(new Event("close"));
  }

  // One request in flight per channel, so messages reach the host in order; whatever is sent
  // meanwhile leaves with the next request, binary messages packed together up to BATCH_BYTES.
  private async sendOutgoing(): Promise<void> {
    this.sending = true;
    try {
      while (this.outgoing.length > 0 && this.readyState !== "closed") {
        const channel = this.hostId ?? (await this.ready);
        const first = this.outgoing[0];
        if (first.text !== undefined) {
          this.outgoing.shift();
          await this.request(first.size, "rtc.send_text", { channel, text: first.text });
          continue;
        }
        const batch = this.takeBinaryBatch();
        const size = batch.reduce((sum, message) => sum + message.size, 0);
        if (batch.length === 1) {
          await this.request(size, "rtc.send", { channel, data: batch[0].bytes });
        } else {
          const data = new Uint8Array(size);
          let at = 0;
          for (const message of batch) {
            data.set(message.bytes, at);
            at += message.size;
          }
          const sizes = batch.map((message) => message.size);
          await this.request(size, "rtc.send_many", { channel, data, sizes });
        }
      }
    } catch {
      // The channel's id never came (already reported): nothing queued can be sent.
      this.outgoing.length = 0;
    } finally {
      this.sending = false;
      for (const wake of this.sentWaiters.splice(0)) wake();
    }
  }

  private takeBinaryBatch(): { size: number; bytes: Uint8Array }[] {
    const batch: { size: number; bytes: Uint8Array }[] = [];
    let size = 0;
    while (this.outgoing.length > 0) {
      const { bytes, size: length } = this.outgoing[0];
      if (bytes === undefined) break;
      if (batch.length > 0 && size + length > BATCH_BYTES) break;
      this.outgoing.shift();
      batch.push({ size: length, bytes });
      size += length;
    }
    return batch;
  }

  private async request(size: number, cmd: string, args: Record<string, unknown>): Promise<void> {
    this.requested += size;
    const upTo = this.requested;
    try {
      await invoke(cmd, { ...args, upTo });
    } catch (err) {
      if (this.readyState === "closed") return;
      // Dealt with, whether or not the host got as far as reporting it: what of it went is in
      // the host's queue.
      const { taken, queued } = this.report;
      this.amountChanges(() => (this.report = { taken: Math.max(taken, upTo), queued }));
      console.error("[webrtc] data channel send failed:", err);
      this.fail(err);
    }
  }

  /** Applies a change to the figure; fires bufferedamountlow when it falls to the threshold. */
  private amountChanges(change: () => void): void {
    const before = this.bufferedAmount;
    change();
    const now = this.bufferedAmount;
    if (before > this.lowThreshold && now <= this.lowThreshold) {
      this.dispatchEvent(new Event("bufferedamountlow"));
    }
  }

  private deliver(payload: Record<string, unknown>): void {
    if (this.readyState === "closed") return;
    let data: unknown;
    if (typeof payload.text === "string") {
      data = payload.text;
    } else {
      const bytes = toBytes(payload.data);
      if (!bytes) return;
      data = this.binaryType === "blob" ? new Blob([arrayBufferOf(bytes)]) : arrayBufferOf(bytes);
    }
    this.dispatchEvent(new MessageEvent("message", { data }));
  }

  private fail(err: unknown): void {
    const event = new Event("error") as Event & { error?: Error };
    event.error = err instanceof Error ? err : new Error(String(err));
    this.dispatchEvent(event);
  }
}
