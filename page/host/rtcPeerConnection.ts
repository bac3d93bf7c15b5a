// The page's RTCPeerConnection on a native peer connection in the host. Operations that change
// descriptions or add candidates run one after another, as the browser's operations chain does.
import { invoke } from "./bridge";
import { HostDataChannel, type ChannelInfo } from "./rtcDataChannel";
import { HandlerEventTarget } from "./rtcEvents";
import type { RtcEventTarget, RtcRouter } from "./rtcRouter";

type Handler = ((this: unknown, event: Event) => unknown) | null;

interface CandidateInit {
  candidate?: string;
  sdpMid?: string | null;
  sdpMLineIndex?: number | null;
}

/** A local candidate as the page's code reads it: its fields and its standard JSON form. */
class HostIceCandidate {
  readonly candidate: string;
  readonly sdpMid: string | null;
  readonly sdpMLineIndex: number | null;
  constructor(init: CandidateInit) {
    this.candidate = init.candidate ?? "";
    this.sdpMid = init.sdpMid ?? null;
    this.sdpMLineIndex = init.sdpMLineIndex ?? null;
  }
  toJSON(): RTCIceCandidateInit {
    return { candidate: this.candidate, sdpMid: this.sdpMid, sdpMLineIndex: this.sdpMLineIndex };
  }
}

function eventWith<T extends object>(type: string, fields: T): Event & T {
  return Object.assign(new Event(type), fields);
}

export class HostPeerConnection extends HandlerEventTarget implements RtcEventTarget {
  iceConnectionState: RTCIceConnectionState = "new";
  connectionState: RTCPeerConnectionState = "new";
  signalingState: RTCSignalingState = "stable";
  iceGatheringState: RTCIceGatheringState = "new";
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;

  onicecandidate: Handler = null;
  oniceconnectionstatechange: Handler = null;
  onconnectionstatechange: Handler = null;
  onsignalingstatechange: Handler = null;
  onicegatheringstatechange: Handler = null;
  ondatachannel: Handler = null;
  onnegotiationneeded: Handler = null;

  private readonly ready: Promise<number>;
  private chain: Promise<unknown> = Promise.resolve();
  private readonly channels = new Set<HostDataChannel>();
  private closed = false;

  constructor(
    private readonly router: RtcRouter,
    configuration?: RTCConfiguration,
  ) {
    super();
    const iceServers = configuration?.iceServers ?? [];
    this.ready = router.start().then(async () => {
      const id = await invoke<number>("rtc.create", { iceServers });
      if (this.closed) {
        await invoke("rtc.close", { pc: id });
      } else {
        router.addConnection(id, this);
      }
      return id;
    });
    // A failure shows on the first operation that needs the connection.
    this.ready.catch(() => undefined);
  }

  createOffer(): Promise<RTCSessionDescriptionInit> {
    return this.queue((pc) => invoke<RTCSessionDescriptionInit>("rtc.create_offer", { pc }));
  }

  createAnswer(): Promise<RTCSessionDescriptionInit> {
    return this.queue((pc) => invoke<RTCSessionDescriptionInit>("rtc.create_answer", { pc }));
  }

  setLocalDescription(description: RTCSessionDescriptionInit): Promise<void> {
    const plain = { type: description.type, sdp: description.sdp ?? "" };
    return this.queue(async (pc) => {
      await invoke("rtc.set_local_description", { pc, description: plain });
      this.localDescription = plain;
    });
  }

  setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    const plain = { type: description.type, sdp: description.sdp ?? "" };
    return this.queue(async (pc) => {
      await invoke("rtc.set_remote_description", { pc, description: plain });
      this.remoteDescription = plain;
    });
  }

  addIceCandidate(candidate?: RTCIceCandidateInit | null): Promise<void> {
    if (!candidate || !candidate.candidate) return Promise.resolve();
    const plain = {
      candidate: candidate.candidate,
      sdpMid: candidate.sdpMid ?? null,
      sdpMLineIndex: candidate.sdpMLineIndex ?? null,
    };
    return this.queue(async (pc) => {
      await invoke("rtc.add_ice_candidate", { pc, candidate: plain });
    });
  }

  createDataChannel(label: string, options: RTCDataChannelInit = {}): HostDataChannel {
    if (this.closed) throw new DOMException("The peer connection is closed", "InvalidStateError");
    const created = this.ready.then((pc) =>
      invoke<ChannelInfo & { channel: number }>("rtc.create_data_channel", {
        pc,
        label,
        options,
      }),
    );
    const channel = new HostDataChannel(
      this.router,
      { label, protocol: options.protocol, ordered: options.ordered },
      created.then((info) => info.channel),
    );
    void created.then(
      (info) => {
        if (typeof info.id === "number") channel.id = info.id;
      },
      () => undefined,
    );
    this.channels.add(channel);
    return channel;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.iceConnectionState = "closed";
    this.connectionState = "closed";
    this.signalingState = "closed";
    for (const channel of this.channels) channel.closedByHost(false);
    this.channels.clear();
    void this.ready.then(
      (pc) => {
        this.router.removeConnection(pc);
        return invoke("rtc.close", { pc });
      },
      () => undefined,
    );
  }

  getStats(): Promise<Map<string, unknown>> {
    return Promise.resolve(new Map());
  }

  handleHostEvent(name: string, payload: Record<string, unknown>): void {
    if (this.closed) return;
    switch (name) {
      case "rtc-icecandidate": {
        const init = payload.candidate as CandidateInit | null;
        if (init === null) {
          this.iceGatheringState = "complete";
          this.dispatchEvent(new Event("icegatheringstatechange"));
        } else if (this.iceGatheringState !== "gathering") {
          this.iceGatheringState = "gathering";
          this.dispatchEvent(new Event("icegatheringstatechange"));
        }
        const candidate = init ? new HostIceCandidate(init) : null;
        this.dispatchEvent(eventWith("icecandidate", { candidate }));
        break;
      }
      case "rtc-iceconnectionstatechange":
        this.iceConnectionState = payload.state as RTCIceConnectionState;
        this.dispatchEvent(new Event("iceconnectionstatechange"));
        break;
      case "rtc-connectionstatechange":
        this.connectionState = payload.state as RTCPeerConnectionState;
        this.dispatchEvent(new Event("connectionstatechange"));
        break;
      case "rtc-signalingstatechange":
        this.signalingState = payload.state as RTCSignalingState;
        this.dispatchEvent(new Event("signalingstatechange"));
        break;
      case "rtc-datachannel": {
        const channel = new HostDataChannel(
          this.router,
          payload as unknown as ChannelInfo,
          payload.channel as number,
        );
        this.channels.add(channel);
        this.dispatchEvent(eventWith("datachannel", { channel }));
        break;
      }
    }
  }

  private queue<T>(operation: (pc: number) => Promise<T>): Promise<T> {
    if (this.closed) {
      return Promise.reject(new DOMException("The peer connection is closed", "InvalidStateError"));
    }
    const result = this.chain.then(() => this.ready).then(operation);
    this.chain = result.catch(() => undefined);
    return result;
  }
}
