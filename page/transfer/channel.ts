// The one channel that both ends of a transfer use. Each kind lives in its own file: a WebRTC
// data channel (dataChannelLink.ts) and the relay through the signalling server
// (relayLink.ts); transferChannelOf.ts picks the kind. A third kind is one more file
// implementing TransferChannel and one more case there.
//
// Past this interface a packet leaves the machine by one of two ways: a data channel is the
// platform's, or in the app the host's (host/rtcDataChannel.ts: rtc.send to webrtcbin); the
// relay wraps it in a relay packet (signalling/relayChannel.ts) and sends it on the signalling
// connection (signalling/connection.ts), whose socket is the host's bridge
// (adapters/hostSignallingSocket.ts) or the browser's WebSocket (signalling/browserSocket.ts).
import type { Bytes } from "./bytes";

/** Where the host's own send path puts a file's packets so that they follow the channel's. */
export type HostRoute =
  /** The host's id of its own data channel. */
  | { channel: number }
  /** The relay: the recipient's and the sender's session. The host keeps its budget. */
  | { relay: { targetId: string; sessionId: string } };

export interface TransferChannel {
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
  /**
   * Where the host sends for this channel, once everything handed to the channel so far has
   * reached the host; undefined for a channel that the host does not carry.
   */
  hostRoute(): Promise<HostRoute | undefined>;
}
