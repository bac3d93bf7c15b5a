import { beforeEach, describe, expect, it } from "vitest";
import { FakeHost, installFakeHost } from "./testing/fakeHost";
import { installRtcShim } from "./rtcShim";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

interface Shimmed {
  RTCPeerConnection: typeof RTCPeerConnection;
}

function shimmed(): Shimmed {
  const target = {} as typeof globalThis;
  expect(installRtcShim(target)).toBe(true);
  return target as unknown as Shimmed;
}

describe("the host's RTCPeerConnection", () => {
  let host: FakeHost;
  let sends: { args: Record<string, unknown>; resolve: (buffered: number) => void }[];

  beforeEach(() => {
    host = installFakeHost();
    sends = [];
    host
      .respond("rtc.create", () => 7)
      .respond("rtc.set_remote_description", () => null)
      .respond("rtc.create_answer", () => ({ type: "answer", sdp: "v=0 answer" }))
      .respond("rtc.set_local_description", () => null)
      .respond("rtc.add_ice_candidate", () => null)
      .respond("rtc.close", () => null)
      .respond("rtc.create_data_channel", () => ({ channel: 30, id: 1, readyState: "connecting" }))
      .respond(
        "rtc.send",
        (args) => new Promise<number>((resolve) => sends.push({ args, resolve })),
      );
  });

  it("is installed only where the platform has none", () => {
    const own = function RTCPeerConnection() {};
    const target = { RTCPeerConnection: own } as unknown as typeof globalThis;
    expect(installRtcShim(target)).toBe(false);
    expect(target.RTCPeerConnection).toBe(own);
    expect(typeof shimmed().RTCPeerConnection).toBe("function");
  });

  it("answers an offer in order and reports candidates, states and the caller's channel", async () => {
    const pc = new (shimmed().RTCPeerConnection)({ iceServers: [{ urls: "stun:a:19302" }] });
    const candidates: (RTCIceCandidateInit | null)[] = [];
    pc.onicecandidate = (event) => candidates.push(event.candidate?.toJSON() ?? null);
    const states: string[] = [];
    pc.addEventListener("connectionstatechange", () => states.push(pc.connectionState));
    let channel: RTCDataChannel | null = null;
    pc.ondatachannel = (event) => (channel = event.channel);

    // Candidates may come before the offer is applied; they wait behind it.
    const applying = pc.setRemoteDescription({ type: "offer", sdp: "v=0 offer" });
    const adding = pc.addIceCandidate({
      candidate: "candidate:1 1 udp 1 127.0.0.1 5 typ host",
      sdpMid: "0",
    });
    await applying;
    await adding;
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    expect(host.calls.map((call) => call.cmd)).toEqual([
      "rtc.create",
      "rtc.set_remote_description",
      "rtc.add_ice_candidate",
      "rtc.create_answer",
      "rtc.set_local_description",
    ]);
    expect(host.callsOf("rtc.create")[0]).toEqual({ iceServers: [{ urls: "stun:a:19302" }] });
    expect(host.callsOf("rtc.set_local_description")[0]).toEqual({
      pc: 7,
      description: { type: "answer", sdp: "v=0 answer" },
    });
    expect(pc.localDescription).toEqual({ type: "answer", sdp: "v=0 answer" });

    const local = {
      candidate: "candidate:2 1 udp 2 127.0.0.1 6 typ host",
      sdpMid: "0",
      sdpMLineIndex: 0,
    };
    host.emit("rtc-icecandidate", { pc: 7, candidate: local });
    host.emit("rtc-icecandidate", { pc: 8, candidate: local }); // another connection's
    host.emit("rtc-icecandidate", { pc: 7, candidate: null });
    host.emit("rtc-connectionstatechange", { pc: 7, state: "connected" });
    expect(candidates).toEqual([local, null]);
    expect(states).toEqual(["connected"]);

    host.emit("rtc-datachannel", {
      pc: 7,
      channel: 31,
      label: "sendDataChannel",
      readyState: "connecting",
    });
    expect(channel).not.toBeNull();
    const dc = channel as unknown as RTCDataChannel;
    expect(dc.label).toBe("sendDataChannel");
    let opened = 0;
    dc.onopen = () => opened++;
    host.emit("rtc-open", { channel: 31 });
    expect(opened).toBe(1);
    expect(dc.readyState).toBe("open");

    const received: unknown[] = [];
    dc.addEventListener("message", (event) => received.push((event as MessageEvent).data));
    host.emit("rtc-message", { channel: 31, data: new Uint8Array([1, 2, 3]) });
    host.emit("rtc-message", { channel: 31, data: [4, 5] });
    host.emit("rtc-message", { channel: 31, text: "hi" });
    expect(received[0]).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(received[0] as ArrayBuffer)]).toEqual([1, 2, 3]);
    expect([...new Uint8Array(received[1] as ArrayBuffer)]).toEqual([4, 5]);
    expect(received[2]).toBe("hi");

    // The far end's close reaches the page as the channel's close.
    let closed = 0;
    dc.onclose = () => closed++;
    host.emit("rtc-close", { channel: 31 });
    expect(closed).toBe(1);
    expect(dc.readyState).toBe("closed");
    expect(() => dc.send(new Uint8Array(1))).toThrow();
  });

  it("takes messages up to the size the peer agreed to, and reports a host refusal as an error", async () => {
    const pc = new (shimmed().RTCPeerConnection)();
    const dc = pc.createDataChannel("sendDataChannel") as RTCDataChannel & {
      maxMessageSize: number;
    };
    await settle();
    await settle();
    expect(dc.maxMessageSize).toBe(65536);
    host.emit("rtc-open", { channel: 30, maxMessageSize: 262144 });
    expect(dc.maxMessageSize).toBe(262144);
    dc.send(new Uint8Array(262144));
    expect(() => dc.send(new Uint8Array(262145))).toThrow(
      new TypeError("Message of 262145 bytes exceeds the 262144-byte limit of the connection"),
    );
    expect(() => dc.send("é".repeat(131073))).toThrow(TypeError); // counted in UTF-8 bytes

    const errors: string[] = [];
    dc.onerror = (event) => errors.push((event as Event & { error: Error }).error.message);
    await settle();
    expect(sends).toHaveLength(1);
    host.respond("rtc.send", () => {
      throw new Error("Requested to send data that is too large");
    });
    sends[0].resolve(0);
    host.emit("rtc-bufferedamount", { channel: 30, taken: 262144, bufferedAmount: 0 });
    dc.send(new Uint8Array(10));
    await settle();
    await settle();
    expect(errors).toEqual(["Requested to send data that is too large"]);
    expect(dc.bufferedAmount).toBe(0);

    // A peer that names no limit: none on this side either.
    host.respond("rtc.create_data_channel", () => ({ channel: 32, id: 2 }));
    const other = pc.createDataChannel("unlimited") as RTCDataChannel & { maxMessageSize: number };
    await settle();
    await settle();
    host.emit("rtc-open", { channel: 32, maxMessageSize: null });
    expect(other.maxMessageSize).toBe(Infinity);
  });

  it("packs the messages sent meanwhile into one request, in order, text kept in its place", async () => {
    const many: { args: Record<string, unknown>; resolve: (buffered: number) => void }[] = [];
    const texts: string[] = [];
    host
      .respond(
        "rtc.send_many",
        (args) => new Promise<number>((resolve) => many.push({ args, resolve })),
      )
      .respond("rtc.send_text", (args) => {
        texts.push(String(args.text));
        return 0;
      });
    const pc = new (shimmed().RTCPeerConnection)();
    const dc = pc.createDataChannel("c");
    await settle();
    await settle();
    host.emit("rtc-open", { channel: 30 });

    const source = new Uint8Array([1, 2, 3]);
    dc.send(source);
    dc.send(new Uint8Array([4]));
    source[0] = 9; // the caller's buffer is its own again once send returns
    dc.send(new Uint8Array([5, 6]).buffer);
    dc.send("between");
    dc.send(new Uint8Array([7]));
    await settle();
    expect(sends.map((s) => [...(s.args.data as Uint8Array)])).toEqual([[1, 2, 3]]);
    expect(dc.bufferedAmount).toBe(3 + 1 + 2 + 7 + 1);

    sends[0].resolve(0);
    await settle();
    expect(many).toHaveLength(1);
    expect(many[0].args.channel).toBe(30);
    expect([...(many[0].args.data as Uint8Array)]).toEqual([4, 5, 6]);
    expect(many[0].args.sizes).toEqual([1, 2]);
    expect(texts).toEqual([]);

    many[0].resolve(0);
    await settle();
    await settle();
    expect(texts).toEqual(["between"]);
    expect(sends.map((s) => [...(s.args.data as Uint8Array)])).toEqual([[1, 2, 3], [7]]);
    sends[1].resolve(0);
    await settle();
    expect(dc.bufferedAmount).toBe(14);
    host.emit("rtc-bufferedamount", { channel: 30, taken: 14, bufferedAmount: 0 });
    expect(dc.bufferedAmount).toBe(0);
  });

  it("a datachannel event dispatched by page code reaches the handler and listeners once each", async () => {
    const pc = new (shimmed().RTCPeerConnection)();
    const seen: string[] = [];
    pc.ondatachannel = (event) => seen.push("handler " + event.channel.label);
    pc.addEventListener("datachannel", (event) => seen.push("listener " + event.channel.label));
    const event = new Event("datachannel") as Event & { channel: { label: string } };
    event.channel = { label: "relay" };
    pc.dispatchEvent(event);
    expect(seen.sort()).toEqual(["handler relay", "listener relay"]);
  });

  it("closing the connection closes it in the host and ends its channels quietly", async () => {
    const pc = new (shimmed().RTCPeerConnection)();
    const dc = pc.createDataChannel("c");
    let closes = 0;
    dc.onclose = () => closes++;
    await settle();
    pc.close();
    await settle();
    expect(host.callsOf("rtc.close")).toEqual([{ pc: 7 }]);
    expect(pc.connectionState).toBe("closed");
    expect(dc.readyState).toBe("closed");
    expect(closes).toBe(0);
    await expect(pc.createOffer()).rejects.toThrow();
  });
});
