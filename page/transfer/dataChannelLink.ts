// A WebRTC data channel as a transfer channel: one packet per chunk, and room to send while
// the channel's own queue (its bufferedAmount, the one figure read) is at most the ceiling.
import type { Bytes } from "./bytes";
import type { TransferChannel } from "./channel";

// No further packet while a data channel reports more than this queued.
export const QUEUED_BYTES_CEILING = 5_000_000;

/** The part of the platform's RTCDataChannel that the transfer uses. */
export interface DataChannelLike {
  readonly readyState: string;
  readonly bufferedAmount: number;
  bufferedAmountLowThreshold: number;
  binaryType: string;
  send(data: Bytes): void;
  addEventListener(type: "message", listener: (event: MessageEvent) => void): void;
  addEventListener(
    type: "bufferedamountlow" | "close" | "error",
    listener: (event: Event) => void,
  ): void;
}

export class DataChannelLink implements TransferChannel {
  readonly gathersChunks = false;
  private readonly waiters: (() => void)[] = [];

  constructor(readonly raw: DataChannelLike) {
    // Messages must arrive as byte buffers, never as blobs.
    if (raw.binaryType !== "arraybuffer") raw.binaryType = "arraybuffer";
    // The channel says when its queue falls back to the ceiling; that is when a waiting
    // sender may go on.
    raw.bufferedAmountLowThreshold = QUEUED_BYTES_CEILING;
    raw.addEventListener("bufferedamountlow", () => this.wake());
    raw.addEventListener("close", () => this.wake());
  }

  get readyState(): string {
    return this.raw.readyState;
  }

  send(bytes: Bytes): void {
    this.raw.send(bytes);
  }

  // The platform queues what it is handed: the next packet can always go.
  whenWritable(): Promise<void> {
    return Promise.resolve();
  }

  async whenRoomForData(): Promise<void> {
    // A closed channel keeps reporting what it still held: stop looking.
    while (this.raw.readyState === "open" && this.raw.bufferedAmount > QUEUED_BYTES_CEILING) {
      await new Promise<void>((resolve) => this.waiters.push(resolve));
    }
  }

  addMessageListener(listener: (data: unknown) => void): void {
    this.raw.addEventListener("message", (event) => listener(event.data));
  }

  watch(onclose: () => void, onerror: (event: unknown) => void): void {
    this.raw.addEventListener("close", () => onclose());
    this.raw.addEventListener("error", (event) => onerror(event));
  }

  private wake(): void {
    for (const wake of this.waiters.splice(0)) wake();
  }
}
