// The one channel that both ends of a transfer use. Each kind lives in its own file: a WebRTC
// data channel (dataChannelLink.ts) and the relay through the signalling server
// (relayLink.ts). A third kind is one more file implementing TransferChannel and one more
// case in `transferChannelOf`.
//
// Past this interface a packet leaves the machine by one of two ways: a data channel is the
// platform's, or in the app the host's (host/rtcDataChannel.ts: rtc.send to webrtcbin); the
// relay wraps it in a relay packet (signalling/relayChannel.ts) and sends it on the signalling
// connection (signalling/connection.ts), whose socket is the host's bridge
// (host/hostSocket.ts) or the browser's WebSocket (signalling/browserSocket.ts).
import { RelayChannel } from "../signalling/relayChannel";
import type { Bytes } from "./bytes";
import { DataChannelLink, type DataChannelLike } from "./dataChannelLink";
import { RelayLink } from "./relayLink";

/** A channel as a session hands it over. */
export type RawChannel = DataChannelLike | RelayChannel;

export interface TransferChannel {
  /** The channel as the session made it: the host's send path reaches its native side by it. */
  readonly raw: RawChannel;
  /** "open" while the channel takes packets. */
  readonly readyState: string;
  /**
   * File data is gathered into packets of up to 31 chunks (each packet costs budget on the
   * relay) instead of one packet per chunk.
   */
  readonly gathersChunks: boolean;
  /** Hands one packet to the channel; throws what the channel throws. */
  send(bytes: Bytes): void;
  // Both waits end early once the channel is no longer open, and are woken by the channel's
  // own events (its queue falling, a new budget, a packet reaching the host), never by polling.
  /** Resolves once the channel takes the next packet (on the relay: budget, few in flight). */
  whenWritable(): Promise<void>;
  /** Resolves once more file data may be read for the channel (a data channel: queue room). */
  whenRoomForData(): Promise<void>;
  /** Calls `listener` with the data of every message received. */
  addMessageListener(listener: (data: unknown) => void): void;
  /**
   * Calls `onclose` when the channel closes (with its reason, when it gives one) and `onerror`
   * with the event of a channel error.
   */
  watch(onclose: (reason?: string) => void, onerror: (event: unknown) => void): void;
}

/** `relayBudgetWaitMs`: how long a relay waits for budget before the share fails. */
export function transferChannelOf(
  raw: RawChannel,
  relayBudgetWaitMs: () => number,
): TransferChannel {
  if (raw instanceof RelayChannel) return new RelayLink(raw, relayBudgetWaitMs);
  return new DataChannelLink(raw);
}
