// A stand-in for a data channel when the peers talk through the signalling server: each send is
// one RELAY_DATA packet, each routed RELAY_DATA_IN payload a "message" event.
//
// Each relay sender has one keeper of its packet budget. In a browser it is this channel. In the
// app it is the host's bridge, which also spends it for the host's own streams on the relay:
// the channel keeps no count there, asks the socket before each packet and limits only the
// packets on their way to the host.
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
  /**
   * Relay packets that may still be sent, where this channel keeps the budget: the server
   * replaces it, each send counts it down. Undefined where the socket keeps it.
   */
  dataPacketBudget: number | undefined;
  // The socket's question, where the socket keeps the budget.
  private readonly askBudgetKeeper: ((sessionId: string) => Promise<void>) | undefined;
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
    const socket = connection.socket;
    this.askBudgetKeeper = socket.whenRelayWritable?.bind(socket);
    this.dataPacketBudget = this.askBudgetKeeper ? undefined : Number.MAX_SAFE_INTEGER;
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
    if (this.readyState !== "open") return;
    if (this.dataPacketBudget !== undefined && this.dataPacketBudget < 0) return;
    if (!(data instanceof Uint8Array)) return;
    this.calculateBufferedAmount();
    if (this.dataPacketBudget !== undefined) this.dataPacketBudget -= 1;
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
   * Resolves once there is budget for the next packet and at most `inFlight` packets are on
   * their way to the host, or once the session has ended.
   */
  async whenWritable(inFlight: number): Promise<void> {
    const spent = () => this.dataPacketBudget !== undefined && this.dataPacketBudget <= 0;
    while (!this.closed && (spent() || this.packetsInFlight > inFlight)) await this.changed();
    if (this.askBudgetKeeper && !this.closed) await this.keeperAllows(this.askBudgetKeeper);
  }

  // The keeper answers after the packets sent before the question, so a packet sent next
  // leaves at once rather than waiting in the host, where it could not be taken back.
  private async keeperAllows(ask: (sessionId: string) => Promise<void>): Promise<void> {
    let answered = false;
    void ask(this.rtcSession.sessionId)
      .catch((err: unknown) => {
        // The relay ends by its own events (a budget below 0, the connection's close).
        console.warn("[webrtc] Relay budget not known:", err);
      })
      .finally(() => {
        answered = true;
        this.wake();
      });
    while (!answered && !this.closed) await this.changed();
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

  // The server sends a budget below 0 only when the other end has left: the relay is over.
  // Where the socket keeps the budget, it has read this packet already.
  private takeServerBudget(budget: number): void {
    if (budget < 0) {
      this.setPacketBudget(budget);
      this.end(RELAY_PEER_LEFT);
      return;
    }
    this.setPacketBudget(budget);
  }

  /** Replaces the budget where this channel keeps it. */
  setPacketBudget(budget: number): void {
    if (this.dataPacketBudget === undefined) return;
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
