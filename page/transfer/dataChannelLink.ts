// A WebRTC data channel as a transfer channel: one packet per chunk, and room to send while
// the channel's own queue (its bufferedAmount, the one figure read) is at most the ceiling.
import type { Bytes } from "./bytes";
import type { HostRoute, TransferChannel } from "./channel";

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
  /** A channel that the host runs itself: its id there, once what was sent has reached it. */
  hostChannelAfterSent?(): Promise<number>;
}

export class DataChannelLink implements TransferChannel {
  readonly gathersChunks = false;
  private readonly waiters: (() => void)[] = [];

  constructor(private readonly channel: DataChannelLike) {
    // Messages must arrive as byte buffers, never as blobs.
    if (channel.binaryType !== "arraybuffer") channel.binaryType = "arraybuffer";
    // The channel says when its queue falls back to the ceiling; that is when a waiting
    // sender may go on.
    channel.bufferedAmountLowThreshold = QUEUED_BYTES_CEILING;
    channel.addEventListener("bufferedamountlow", () => this.wake());
    channel.addEventListener("close", () => this.wake());
  }

  get readyState(): string {
    return this.channel.readyState;
  }

  send(bytes: Bytes): void {
    this.channel.send(bytes);
  }

  // The platform queues what it is handed: the next packet can always go.
  whenWritable(): Promise<void> {
    return Promise.resolve();
  }

  async whenRoomForData(): Promise<void> {
    // A closed channel keeps reporting what it still held: stop looking.
    while (
      this.channel.readyState === "open" &&
      this.channel.bufferedAmount > QUEUED_BYTES_CEILING
    ) {
      await new Promise<void>((resolve) => this.waiters.push(resolve));
    }
  }

  addMessageListener(listener: (data: unknown) => void): void {
    this.channel.addEventListener("message", (event) => listener(event.data));
  }

  watch(onclose: () => void, onerror: (event: unknown) => void): void {
    this.channel.addEventListener("close", () => onclose());
    this.channel.addEventListener("error", (event) => onerror(event));
  }

  async hostRoute(): Promise<HostRoute | undefined> {
    if (!this.channel.hostChannelAfterSent) return undefined;
    return { channel: await this.channel.hostChannelAfterSent() };
  }

  private wake(): void {
    for (const wake of this.waiters.splice(0)) wake();
  }
}
