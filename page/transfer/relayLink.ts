// The relay as a transfer channel: chunks gathered into large packets, each packet one off the
// server's budget (kept by the relay channel in a browser, by the host's bridge in the app),
// and at most RELAY_PACKETS_IN_FLIGHT packets handed over and not yet taken by the host, so
// that they do not pile up in the page.
import type { RelayChannel } from "../signalling/relayChannel";
import type { Bytes } from "./bytes";
import type { HostRoute, TransferChannel } from "./channel";

export const RELAY_PACKETS_IN_FLIGHT = 2;
// The server renews the budget as the recipient takes packets: none for this long means the
// recipient or the server has stopped, as if the relay were lost.
export const RELAY_BUDGET_WAIT_MS = 30000;

const RELAY_STALLED_START = "The signalling server took no more of this share for ";

export function relayStalledText(waitMs: number): string {
  return `${RELAY_STALLED_START}${String(Math.round(waitMs / 1000))} s. A share cannot resume: it has to be shared again.`;
}

/** Whether `message` says that a relay stalled: the host's stream says it in the same words. */
export function saysRelayStalled(message: string): boolean {
  return message.startsWith(RELAY_STALLED_START);
}

/** The budget stopped coming: the recipient or the server is gone, as with a lost relay. */
export class RelayStalledError extends Error {}

export class RelayLink implements TransferChannel {
  readonly gathersChunks = true;

  /** `budgetWaitMs` is read at each wait: how long a wait may last before the share fails. */
  constructor(
    private readonly relay: RelayChannel,
    private readonly budgetWaitMs: () => number,
  ) {}

  // The relay says "open" until its connection is lost; once its session has ended (the share
  // was left or replaced) it counts as closed too.
  get readyState(): string {
    return this.relay.closed ? "closed" : this.relay.readyState;
  }

  send(bytes: Bytes): void {
    this.relay.send(bytes);
  }

  whenWritable(): Promise<void> {
    return this.bounded(this.relay.whenWritable(RELAY_PACKETS_IN_FLIGHT - 1));
  }

  // Nothing is gathered while the budget is spent; how many packets are in flight does not
  // matter until the gathered packet goes.
  whenRoomForData(): Promise<void> {
    return this.bounded(this.relay.whenWritable(Infinity));
  }

  addMessageListener(listener: (data: unknown) => void): void {
    this.relay.addEventListener("message", (event) => listener(event.data));
  }

  // The relay raises no error itself; it closes when its signalling connection does, saying why.
  watch(onclose: (reason?: string) => void, onerror: (event: unknown) => void): void {
    this.relay.onclose = (event) => {
      const reason = (event as { reason?: unknown }).reason;
      onclose(typeof reason === "string" && reason !== "" ? reason : undefined);
    };
    this.relay.onerror = (event) => onerror(event);
  }

  async hostRoute(): Promise<HostRoute> {
    // What the page handed the host before must be queued on the connection first.
    await this.relay.whenInFlightAtMost(0);
    // The host keeps the relay's budget: the route is the relay's two ends.
    return { relay: { targetId: this.relay.targetId, sessionId: this.relay.rtcSession.sessionId } };
  }

  // A wait that outlasts the budget wait fails as a stalled relay, which a share that resumes
  // takes for a lost connection.
  private async bounded(wait: Promise<void>): Promise<void> {
    const waitMs = this.budgetWaitMs();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stalled = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new RelayStalledError(relayStalledText(waitMs))), waitMs);
    });
    try {
      await Promise.race([wait, stalled]);
    } finally {
      clearTimeout(timer);
    }
  }
}
