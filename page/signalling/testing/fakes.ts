// Test stand-ins: a host whose bridge commands behave like the host's (generations, open before
// the reply, close after ws_close), and a minimal peer connection where WebRTC is not the point.
import { vi, type MockInstance } from "vitest";
import { FakeHost, installFakeHost } from "../../host/testing/fakeHost";

export interface BridgeOptions {
  /** Emit "ws-open-main" when ws_connect runs (as the host does); otherwise the test opens. */
  autoOpen?: boolean;
}

export class FakeBridge {
  readonly host: FakeHost;
  /** Generation of the latest connection; -1 before the first. */
  gen = -1;
  private nextGen = 0;
  autoOpen: boolean;
  /** The next ws_send requests that fail, with the host's text. */
  failingSends = 0;
  /** When set, ws_connect fails with this text. */
  connectError: string | null = null;
  readonly sent: string[] = [];
  readonly sentBinary: Uint8Array[] = [];

  constructor(options: BridgeOptions = {}) {
    this.autoOpen = options.autoOpen ?? true;
    this.host = installFakeHost();
    this.host.respond("ws_connect", () => {
      if (this.connectError !== null) throw new Error(this.connectError);
      this.gen = this.nextGen++;
      if (this.autoOpen) this.open();
      return this.gen;
    });
    this.host.respond("ws_send", (args) => {
      if (this.failingSends > 0) {
        this.failingSends--;
        throw new Error("Connection closed");
      }
      this.sent.push(args.message as string);
      return null;
    });
    this.host.respond("ws_send_binary", (args) => {
      this.sentBinary.push(args.data as Uint8Array);
      return null;
    });
    // No budget is kept here: every relay packet may leave at once.
    this.host.respond("ws_relay_writable", () => null);
    this.host.respond("ws_close", () => {
      const gen = this.gen;
      // The reader task reports the close later, as its own event.
      void Promise.resolve().then(() => this.host.emit("ws-close-main", gen));
      return null;
    });
  }

  get connects(): number {
    return this.host.callsOf("ws_connect").length;
  }

  /** Sent JSON messages, keepalives left out. */
  get messages(): Record<string, unknown>[] {
    return this.sent.filter((text) => text !== ".").map((text) => JSON.parse(text));
  }

  get keepalives(): number {
    return this.sent.filter((text) => text === ".").length;
  }

  open(gen = this.gen): void {
    this.host.emit("ws-open-main", gen);
  }

  deliver(message: object, gen = this.gen): void {
    this.host.emit("ws-message-main", [gen, JSON.stringify(message)]);
  }

  deliverText(text: string, gen = this.gen): void {
    this.host.emit("ws-message-main", [gen, text]);
  }

  deliverBinary(bytes: Uint8Array | number[], gen = this.gen): void {
    this.host.emit("ws-binary-main", [gen, bytes]);
  }

  /** The server went away: an unexpected close of the current connection. */
  drop(gen = this.gen): void {
    this.host.emit("ws-close-main", gen);
  }

  fail(text: string, gen = this.gen): void {
    this.host.emit("ws-error-main", [gen, text]);
    this.host.emit("ws-close-main", gen);
  }
}

export class FakeDataChannel extends EventTarget {
  readyState: RTCDataChannelState = "connecting";
  binaryType = "blob";
  onerror: ((event: Event) => void) | null = null;

  constructor(readonly label: string) {
    super();
  }

  open(): void {
    this.readyState = "open";
    this.dispatchEvent(new Event("open"));
  }

  closeFromPeer(): void {
    this.readyState = "closed";
    this.dispatchEvent(new Event("close"));
  }

  fail(): void {
    const event = new Event("error");
    this.onerror?.(event);
    this.dispatchEvent(event);
  }
}

interface Gate {
  promise: Promise<void>;
  release: () => void;
}

export function gate(): Gate {
  let release = () => {};
  const promise = new Promise<void>((resolve) => (release = resolve));
  return { promise, release };
}

export class FakePeerConnection extends EventTarget {
  static instances: FakePeerConnection[] = [];

  remoteDescription: RTCSessionDescriptionInit | null = null;
  localDescription: RTCSessionDescriptionInit | null = null;
  iceConnectionState: RTCIceConnectionState = "new";
  connectionState: RTCPeerConnectionState = "new";
  signalingState: RTCSignalingState = "stable";
  readonly addedCandidates: RTCIceCandidateInit[] = [];
  readonly channels: FakeDataChannel[] = [];
  closed = false;
  /** When set, setRemoteDescription completes only when the gate is released. */
  remoteGate: Gate | null = null;

  constructor(readonly config: RTCConfiguration) {
    super();
    FakePeerConnection.instances.push(this);
  }

  async setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    if (this.remoteGate) await this.remoteGate.promise;
    this.remoteDescription = description;
  }

  async setLocalDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.localDescription = description;
  }

  async createOffer(): Promise<RTCSessionDescriptionInit> {
    return { type: "offer", sdp: "offer-sdp" };
  }

  async createAnswer(): Promise<RTCSessionDescriptionInit> {
    return { type: "answer", sdp: "answer-sdp" };
  }

  // Like a browser: a candidate before the remote description is an error.
  async addIceCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    if (!this.remoteDescription) throw new Error("InvalidStateError: no remote description");
    this.addedCandidates.push(candidate);
  }

  createDataChannel(label: string): FakeDataChannel {
    const channel = new FakeDataChannel(label);
    this.channels.push(channel);
    return channel;
  }

  close(): void {
    this.closed = true;
    this.connectionState = "closed";
  }

  emitCandidate(candidate: RTCIceCandidateInit | null): void {
    const event = new Event("icecandidate") as Event & { candidate: unknown };
    event.candidate = candidate;
    this.dispatchEvent(event);
  }

  setIceState(state: RTCIceConnectionState): void {
    this.iceConnectionState = state;
    this.dispatchEvent(new Event("iceconnectionstatechange"));
  }

  setConnectionState(state: RTCPeerConnectionState): void {
    this.connectionState = state;
    this.dispatchEvent(new Event("connectionstatechange"));
  }

  announceChannel(channel: FakeDataChannel): void {
    const event = new Event("datachannel") as Event & { channel: unknown };
    event.channel = channel;
    this.dispatchEvent(event);
  }
}

/** Quiets the console and puts the fake peer connection where the web view's would be; returns
 *  the spy on console.log for tests that read the log. */
export function installFakeRtc(): MockInstance<typeof console.log> {
  const log = vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  FakePeerConnection.instances = [];
  vi.stubGlobal("RTCPeerConnection", FakePeerConnection);
  return log;
}

/** Undoes installFakeRtc, fake timers and the fake host. */
export function removeFakes(): void {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete window.__skifflyHost;
}
