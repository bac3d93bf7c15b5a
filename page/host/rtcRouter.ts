// Routes the host's rtc-* events to the shim objects they concern: connections by their host
// id, channels by theirs. Events for a channel not yet known are held until it registers.
import { listen } from "./bridge";

export interface RtcEventTarget {
  handleHostEvent(name: string, payload: Record<string, unknown>): void;
}

const CONNECTION_EVENTS = [
  "rtc-icecandidate",
  "rtc-iceconnectionstatechange",
  "rtc-connectionstatechange",
  "rtc-signalingstatechange",
  "rtc-datachannel",
];
const CHANNEL_EVENTS = ["rtc-open", "rtc-message", "rtc-close", "rtc-error", "rtc-bufferedamount"];
const HELD_LIMIT = 1024;

export class RtcRouter {
  private readonly connections = new Map<number, RtcEventTarget>();
  private readonly channels = new Map<number, RtcEventTarget>();
  private readonly held = new Map<number, [string, Record<string, unknown>][]>();
  private readonly gone = new Set<number>();
  private listening: Promise<void> | null = null;

  /** Starts listening once; resolves when the listeners are in place. */
  start(): Promise<void> {
    this.listening ??= (async () => {
      for (const name of CONNECTION_EVENTS) {
        await listen(name, (payload) => this.route(this.connections, "pc", name, payload, false));
      }
      for (const name of CHANNEL_EVENTS) {
        await listen(name, (payload) => this.route(this.channels, "channel", name, payload, true));
      }
    })();
    return this.listening;
  }

  addConnection(id: number, target: RtcEventTarget): void {
    this.connections.set(id, target);
  }

  removeConnection(id: number): void {
    this.connections.delete(id);
  }

  addChannel(id: number, target: RtcEventTarget): void {
    this.channels.set(id, target);
    const held = this.held.get(id);
    this.held.delete(id);
    for (const [name, payload] of held ?? []) target.handleHostEvent(name, payload);
  }

  removeChannel(id: number): void {
    this.channels.delete(id);
    this.held.delete(id);
    this.gone.add(id);
  }

  private route(
    targets: Map<number, RtcEventTarget>,
    key: string,
    name: string,
    payload: unknown,
    hold: boolean,
  ): void {
    if (typeof payload !== "object" || payload === null) return;
    const record = payload as Record<string, unknown>;
    const id = record[key];
    if (typeof id !== "number") return;
    const target = targets.get(id);
    if (target) {
      target.handleHostEvent(name, record);
      return;
    }
    // A channel's events can overtake the reply that names it.
    if (!hold || this.gone.has(id)) return;
    const held = this.held.get(id) ?? [];
    if (held.length < HELD_LIMIT) held.push([name, record]);
    this.held.set(id, held);
  }
}
