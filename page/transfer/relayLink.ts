// The relay as a transfer channel: chunks gathered into large packets, each packet one off the
// server's budget, and at most RELAY_PACKETS_IN_FLIGHT packets handed over and not yet taken by
// the host, so that they neither pile up in the page nor spend budget the server has not seen.
import type { RelayChannel } from "../signalling/relayChannel";
import type { Bytes } from "./bytes";
import type { TransferChannel } from "./channel";

export const RELAY_PACKETS_IN_FLIGHT = 2;

export class RelayLink implements TransferChannel {
  readonly gathersChunks = true;

  constructor(readonly raw: RelayChannel) {}

  // The relay itself always says "open"; once its session has ended (the share was left or
  // replaced) it counts as closed.
  get readyState(): string {
    return this.raw.closed ? "closed" : this.raw.readyState;
  }

  send(bytes: Bytes): void {
    this.raw.dataPacketBudget -= 1;
    this.raw.send(bytes);
  }

  whenWritable(): Promise<void> {
    return this.raw.whenWritable(RELAY_PACKETS_IN_FLIGHT - 1);
  }

  // Nothing is gathered while the budget is spent; how many packets are in flight does not
  // matter until the gathered packet goes.
  whenRoomForData(): Promise<void> {
    return this.raw.whenWritable(Infinity);
  }

  addMessageListener(listener: (data: unknown) => void): void {
    this.raw.addEventListener("message", (event) => listener(event.data));
  }

  // The relay raises neither event itself; its session's end is what closes it.
  watch(onclose: () => void, onerror: (event: unknown) => void): void {
    this.raw.onclose = () => onclose();
    this.raw.onerror = (event) => onerror(event);
  }
}
