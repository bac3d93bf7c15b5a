// What the transfer needs of a channel: a WebRTC data channel in binary mode, or the
// relay channel (which the transfer knows by its class, and whose packet budget it obeys).
import type { Bytes } from "./bytes";

export interface TransferChannel {
  readonly readyState: string;
  readonly bufferedAmount: number;
  binaryType: string;
  send(data: Bytes): void;
  addEventListener(type: "message", listener: (event: MessageEvent) => void): void;
  // The platform's and the relay's handler slots take different events, so the transfer sets
  // handlers that take any event (`never` lets both kinds of slot fit) and calls none itself.
  onclose: ((event: never) => unknown) | null;
  onerror: ((event: never) => unknown) | null;
  calculateBufferedAmount?(): void;
}
