// A channel as a session hands it over, and the transfer channel of its kind.
import { RelayChannel } from "../signalling/relayChannel";
import type { TransferChannel } from "./channel";
import { DataChannelLink, type DataChannelLike } from "./dataChannelLink";
import { RelayLink } from "./relayLink";

/** A channel as a session hands it over. */
export type RawChannel = DataChannelLike | RelayChannel;

/** `relayBudgetWaitMs`: how long a relay waits for budget before the share fails. */
export function transferChannelOf(
  raw: RawChannel,
  relayBudgetWaitMs: () => number,
): TransferChannel {
  if (raw instanceof RelayChannel) return new RelayLink(raw, relayBudgetWaitMs);
  return new DataChannelLink(raw);
}
