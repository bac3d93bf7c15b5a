// Files the host holds are read, sealed and sent by the host itself: the transfer asks for a
// file's packets to be streamed on its channel and learns when they have all left. The
// transfer knows only this interface; the window's entry hands it the host's
// (adapters/hostTransfer.ts).
import type { TransferChannel } from "./channel";
import type { HostFile } from "../host/files";
import type { OfferedFile } from "./packets";

export interface HostFileSend {
  /** Resolves once every packet of the file has left; rejects with the failure's text. */
  readonly done: Promise<void>;
  /** Nothing more is sent for the file; `done` then rejects. */
  stop(): void;
  /** The host may send the file up to byte `upTo`; a lower limit than before is ignored. */
  allow(upTo: number): void;
}

export interface HostSender {
  /**
   * Streams the file's newFile packet and data packets on the channel, after everything the
   * channel was handed before, under the share's key; from byte `start` (a whole number of the
   * channel's packets) when it is not 0, and up to byte `upTo` until allowed further.
   */
  send(
    channel: TransferChannel,
    key: CryptoKey,
    file: HostFile,
    start: number,
    upTo: number,
  ): HostFileSend;
  /** The share is over: streams stop and the host forgets the key. */
  endShare(): void;
}

export function isHostFile(file: OfferedFile | HostFile): file is HostFile {
  return typeof (file as { handle?: unknown }).handle === "string" && !(file instanceof Blob);
}
