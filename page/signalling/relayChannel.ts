// A stand-in for a data channel when the peers talk through the signalling server: each send is
// one RELAY_DATA packet, each routed RELAY_DATA_IN payload a "message" event.
import { connection, wsSendBinary } from "./connection";
import { buildRelayPacket, readPacketBudget } from "./relayPacket";
import type { SignallingSession } from "./sessions";
import { SignalType } from "./signalType";

export type RelayMessageListener = (event: MessageEvent<ArrayBuffer>) => void;

/** Why a relay closes: the server that carried it is gone, and with it the relay. */
export const RELAY_LOST =
  "Lost the connection to the signalling server, which relays this share. A share cannot resume: it has to be shared again.";
/** Why a relay closes: the server says the other end left it (a budget below 0). */
export const RELAY_PEER_LEFT =
  "The other end of this share left the signalling server's relay. A share cannot resume: it has to be shared again.";

export class RelayChannel {
  readonly binaryType = "arraybuffer";
  bufferedAmount = 0;
  /**
   * "open" until the signalling connection under it closes or the server says the other end
   * left; a relay is never reopened.
   */
  readyState: "open" | "closed" = "open";
  /** Relay packets that may still be sent; the server replaces it, the sender counts it down. */
  dataPacketBudget = Number.MAX_SAFE_INTEGER;
  /**
   * How many of the server's budget packets `dataPacketBudget` accounts for. A host stream's
   * end may account for more than have arrived here: the host reads them first.
   */
  budgetsSeen = 0;
  private budgetsReceived = 0;
  readonly rtcSession: SignallingSession;
  readonly targetId: string;
  readonly messageListeners: RelayMessageListener[] = [];
  private packetsInFlight = 0;
  private sessionEnded = false;
  // Woken whenever what decides writability changes: a packet reached the host, the budget
  // was replaced, the session ended.
  private readonly waiters: (() => void)[] = [];

  // Present for the data channel's surface; the relay reports only its close.
  onopen: ((event: Event) => void) | null = null;
  onclose: ((event: Event) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;

  constructor(rtcSession: SignallingSession, targetId: string) {
    this.rtcSession = rtcSession;
    this.targetId = targetId;
    rtcSession.onbinarydata = (payload, type) => this.onbinarydata(payload, type);
    rtcSession.onrelayclose = () => {
      this.sessionEnded = true;
      this.wake();
    };
    // The server forgets a relay with the connection: a reconnect does not bring it back.
    const closed = rtcSession.onwsclose?.bind(rtcSession);
    rtcSession.onwsclose = () => {
      closed?.();
      this.end(RELAY_LOST);
    };
    const restarted = rtcSession.onwsrestart?.bind(rtcSession);
    rtcSession.onwsrestart = () => {
      restarted?.();
      this.end(RELAY_LOST);
    };
    // A relay asked for over a connection that has closed since (its close already told) is
    // lost from the start; its owner hears so once it watches the channel.
    if (!connection.wsReady) setTimeout(() => this.end(RELAY_LOST), 0);
  }

  /** The owning session has ended or the relay is lost: nothing sent on it is wanted any more. */
  get closed(): boolean {
    return this.sessionEnded || this.readyState === "closed" || this.rtcSession.closed === true;
  }

  private end(reason: string): void {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    this.wake();
    this.onclose?.(Object.assign(new Event("close"), { reason }));
  }

  send(data: unknown): void {
    if (this.readyState !== "open" || this.dataPacketBudget < 0) return;
    if (!(data instanceof Uint8Array)) return;
    this.calculateBufferedAmount();
    this.packetsInFlight += 1;
    wsSendBinary(this._constructPacket(data))
      .catch((err: unknown) => {
        console.error("[webrtc] Relay packet not sent:", err);
      })
      .finally(() => {
        this.packetsInFlight -= 1;
        this.wake();
      });
  }

  /**
   * Resolves once at most `count` packets are still on their way to the host. A sender that
   * waits for this keeps its packets from piling up in the page, where they would hold memory
   * and spend the budget before the server has seen them.
   */
  async whenInFlightAtMost(count: number): Promise<void> {
    while (this.packetsInFlight > count) await this.changed();
  }

  /**
   * Resolves once the budget is positive and at most `inFlight` packets are on their way to
   * the host, or once the session has ended.
   */
  async whenWritable(inFlight: number): Promise<void> {
    while (!this.closed && (this.dataPacketBudget <= 0 || this.packetsInFlight > inFlight)) {
      await this.changed();
    }
  }

  private changed(): Promise<void> {
    return new Promise<void>((resolve) => this.waiters.push(resolve));
  }

  private wake(): void {
    for (const wake of this.waiters.splice(0)) wake();
  }

  addEventListener(type: string, listener: RelayMessageListener): void {
    if (type === "message") this.messageListeners.push(listener);
  }

  onbinarydata(payload: ArrayBuffer, type: number): void {
    if (type === SignalType.PACKET_BUDGET) {
      const budget = readPacketBudget(payload);
      if (budget !== null) this.takeServerBudget(budget);
      return;
    }
    // One event for all listeners, as a data channel dispatches it.
    const event = new MessageEvent("message", { data: payload });
    for (const listener of [...this.messageListeners]) listener(event);
  }

  // Packets arrive in order and none is lost, so counting them numbers them; one that a host
  // stream's end has already accounted for is old news.
  // The server sends a budget below 0 only when the other end has left: the relay is over,
  // whether or not a host stream has read that packet first.
  private takeServerBudget(budget: number): void {
    this.budgetsReceived += 1;
    if (budget < 0) {
      this.budgetsSeen = Math.max(this.budgetsSeen, this.budgetsReceived);
      this.setPacketBudget(budget);
      this.end(RELAY_PEER_LEFT);
      return;
    }
    if (this.budgetsReceived <= this.budgetsSeen) return;
    this.budgetsSeen = this.budgetsReceived;
    this.setPacketBudget(budget);
  }

  /**
   * What a host stream left of the budget once it had seen `budgetsSeen` of the server's budget
   * packets. A newer packet that has arrived here since replaces it: the server grants only
   * to a sender that has spent all it had, so that packet's count is exact. Without a count
   * the host's figure stands.
   */
  takeSenderBudget(budget: number, budgetsSeen?: number): void {
    if (budgetsSeen !== undefined) {
      if (budgetsSeen < this.budgetsSeen) return;
      this.budgetsSeen = budgetsSeen;
    }
    this.setPacketBudget(budget);
  }

  setPacketBudget(budget: number): void {
    this.dataPacketBudget = budget;
    this.wake();
  }

  calculateBufferedAmount(): void {
    this.bufferedAmount = 0;
  }

  _constructPacket(data: Uint8Array): Uint8Array {
    return buildRelayPacket(SignalType.RELAY_DATA, this.targetId, this.rtcSession.sessionId, data);
  }
}
