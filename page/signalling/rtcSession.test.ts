import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { useHostSignallingSocket } from "../adapters/testing/hostSignalling";
import type { CallResult } from "./rtcSession";
import {
  FakeBridge,
  FakeDataChannel,
  FakePeerConnection,
  installFakeRtc,
  removeFakes,
} from "./testing/fakes";

type Signalling = typeof import("./index");

let s: Signalling;
let bridge: FakeBridge;

const CALLER = "CCCCCCCC";
const LISTENER = "LLLLLLLL";
const RELAY_ID = "NNNNNNNN";
const answer = { type: "answer", sdp: "remote-answer" };
const candidate = { candidate: "candidate:1 1 udp 1 10.0.0.2 6000 typ host", sdpMid: "0" };
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  installFakeRtc();
  s = await import("./index");
  await useHostSignallingSocket();
  bridge = new FakeBridge();
});

afterEach(removeFakes);

interface Outcome {
  settled: boolean;
  value?: CallResult;
  error?: unknown;
}

/** Starts a call on an open connection and tracks how it ends. */
async function calling(forceFallback: boolean) {
  await s.createWebSocket();
  await vi.advanceTimersByTimeAsync(200); // past the first keepalive
  const session = s.createRtcSession(CALLER, null);
  const outcome: Outcome = { settled: false };
  session.call(LISTENER, forceFallback).then(
    (value) => Object.assign(outcome, { settled: true, value }),
    (error) => Object.assign(outcome, { settled: true, error }),
  );
  await flush();
  const pc = FakePeerConnection.instances[0];
  return { session, outcome, pc, channel: pc.channels[0] };
}

function answerWith(currentUserCanFallback: boolean) {
  bridge.deliver({ type: 12, targetId: CALLER, answer, currentUserCanFallback });
}

const sentTypes = () => bridge.messages.map((m) => m.type);
const relayRequests = () => bridge.messages.filter((m) => m.type === 5);
const callFailures = () => bridge.messages.filter((m) => m.type === 7);

describe("placing a call", () => {
  test("the call logs in, then offers; its channel and candidates go to the listener", async () => {
    const { pc, channel } = await calling(false);
    expect(pc.config).toEqual(s.RTC_CONFIG);
    expect(channel.label).toBe("sendDataChannel");
    expect(channel.binaryType).toBe("arraybuffer");
    pc.emitCandidate(candidate);
    pc.emitCandidate(null);
    await flush();
    expect(bridge.messages).toEqual([
      { type: 0, id: CALLER },
      {
        type: 1,
        offer: { type: "offer", sdp: "offer-sdp" },
        recipientId: LISTENER,
        callerId: CALLER,
      },
      { type: 3, candidate, recipientId: LISTENER, callerId: CALLER },
    ]);
  });

  test("a call waits for the connection to open", async () => {
    bridge.autoOpen = false;
    const session = s.createRtcSession(CALLER, null);
    void session.call(LISTENER, false);
    await s.createWebSocket();
    await flush();
    expect(FakePeerConnection.instances).toEqual([]);
    bridge.open();
    await flush();
    expect(sentTypes().slice(0, 2)).toEqual([0, 1]);
  });

  test("a call on a closed session ends with nothing and sends nothing", async () => {
    await s.createWebSocket();
    const session = s.createRtcSession(CALLER, null);
    session.close();
    await expect(session.call(LISTENER, false)).resolves.toBeUndefined();
    await flush();
    expect(bridge.messages).toEqual([]);
    expect(FakePeerConnection.instances).toEqual([]);
  });
});

describe("timings after the answer", () => {
  test("a forced relay is requested 800 ms after the answer, which is never applied", async () => {
    const { pc, outcome } = await calling(true);
    answerWith(false);
    bridge.deliver({ type: 13, targetId: CALLER, candidate });
    await vi.advanceTimersByTimeAsync(799);
    expect(relayRequests()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(relayRequests()).toEqual([{ type: 5, recipientId: LISTENER, callerId: CALLER }]);
    expect(pc.remoteDescription).toBeNull();
    expect(pc.addedCandidates).toEqual([]);

    bridge.deliver({ type: 16, targetId: CALLER, success: true, callerId: RELAY_ID });
    await flush();
    expect(outcome.value).toBeInstanceOf(s.RelayChannel);
    const relay = outcome.value as InstanceType<Signalling["RelayChannel"]>;
    expect(relay.targetId).toBe(RELAY_ID);
    const packet = relay._constructPacket(Uint8Array.from([1]));
    expect(new TextDecoder().decode(packet.subarray(9, 17))).toBe(CALLER);
  });

  test("with the relay allowed, a channel opening within 8200 ms wins and no relay is asked", async () => {
    const { pc, channel, outcome } = await calling(false);
    answerWith(true);
    await vi.advanceTimersByTimeAsync(8199);
    expect(pc.remoteDescription).toEqual(answer);
    channel.open();
    await flush();
    expect(outcome.value).toBe(channel);
    await vi.advanceTimersByTimeAsync(20000);
    expect(relayRequests()).toEqual([]);
  });

  test("with the relay allowed and no channel, the relay is asked for 8200 ms after the answer", async () => {
    await calling(false);
    answerWith(true);
    await vi.advanceTimersByTimeAsync(8199);
    expect(relayRequests()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(relayRequests()).toHaveLength(1);
    expect(callFailures()).toEqual([]);
  });

  test("without the relay, the call gives up 8200 ms after the answer", async () => {
    const { outcome } = await calling(false);
    answerWith(false);
    await vi.advanceTimersByTimeAsync(8199);
    expect(outcome.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(callFailures()).toEqual([{ type: 7, callerId: CALLER, recipientId: LISTENER }]);
    expect(outcome.error).toBeInstanceOf(s.PeerConnectionError);
    expect((outcome.error as Error).message).toBe("Could not connect to remote peer");
    expect(relayRequests()).toEqual([]);
  });

  test("no timer runs before an answer", async () => {
    const { outcome } = await calling(false);
    await vi.advanceTimersByTimeAsync(60000);
    expect(outcome.settled).toBe(false);
    expect(sentTypes()).toEqual([0, 1]);
  });

  test("candidates before the answer are held and added once it is applied", async () => {
    const { pc } = await calling(false);
    bridge.deliver({ type: 13, targetId: CALLER, candidate });
    await flush();
    expect(pc.addedCandidates).toEqual([]);
    answerWith(true);
    await flush();
    expect(pc.addedCandidates).toEqual([candidate]);
  });
});

describe("ICE states", () => {
  test("failed with the relay allowed asks for it at once, and only once", async () => {
    const { pc, outcome } = await calling(false);
    answerWith(true);
    await vi.advanceTimersByTimeAsync(1000);
    pc.setIceState("failed");
    expect(relayRequests()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(20000);
    expect(relayRequests()).toHaveLength(1);
    expect(outcome.settled).toBe(false);
  });

  test("failed without the relay ends the call with CALL_FAILED", async () => {
    const { pc, outcome } = await calling(false);
    answerWith(false);
    pc.setIceState("failed");
    await flush();
    expect(callFailures()).toHaveLength(1);
    expect(outcome.error).toBeInstanceOf(s.PeerConnectionError);
    await vi.advanceTimersByTimeAsync(20000);
    expect(callFailures()).toHaveLength(1);
  });

  test("disconnected ends the call even with the relay allowed, and asks for no relay", async () => {
    const { pc, outcome } = await calling(false);
    answerWith(true);
    pc.setIceState("disconnected");
    await vi.advanceTimersByTimeAsync(20000);
    expect((outcome.error as Error).message).toBe("Remote peer disconnected");
    expect(relayRequests()).toEqual([]);
    expect(callFailures()).toEqual([]);
  });
});

describe("relay replies and failures", () => {
  test("a refused relay sends CALL_FAILED and ends the call", async () => {
    const { outcome } = await calling(true);
    answerWith(false);
    await vi.advanceTimersByTimeAsync(800);
    bridge.deliver({ type: 16, targetId: CALLER, success: false });
    await flush();
    expect(callFailures()).toHaveLength(1);
    expect(outcome.error).toBeInstanceOf(s.PeerConnectionError);
  });

  test("another message without success ends the call with its text", async () => {
    const { outcome } = await calling(false);
    bridge.deliver({ type: 42, targetId: CALLER, success: false, msg: "Recipient not found" });
    await flush();
    expect((outcome.error as Error).message).toBe("Recipient not found");
    expect(callFailures()).toEqual([]);
  });

  test("an answer without answer is a failure report", async () => {
    const { outcome } = await calling(false);
    bridge.deliver({ type: 12, targetId: CALLER, msg: "No answer" });
    await flush();
    expect((outcome.error as Error).message).toBe("No answer");
  });

  test("a closed channel ends a direct call", async () => {
    const direct = await calling(false);
    answerWith(false);
    direct.channel.closeFromPeer();
    await flush();
    expect((direct.outcome.error as Error).message).toBe("Data channel closed");
  });

  test("a closed channel with the relay armed leaves the call to the relay", async () => {
    const { channel, outcome } = await calling(true);
    answerWith(false);
    channel.closeFromPeer();
    await flush();
    expect(outcome.settled).toBe(false);
  });
});

describe("closing", () => {
  test("close shuts the peer connection, then logs out", async () => {
    const { session, pc, outcome } = await calling(false);
    const order: string[] = [];
    const closePc = pc.close.bind(pc);
    pc.close = () => {
      order.push("pc closed");
      closePc();
    };
    bridge.host.respond("ws_send", (args) => {
      order.push(`sent ${args.message}`);
      return null;
    });
    session.close();
    await flush();
    expect(order).toEqual(["pc closed", `sent {"type":-1,"sessionId":"${CALLER}"}`]);
    expect(outcome).toEqual({ settled: true, value: undefined });
    expect(s.rtcSessions).not.toContain(session);
  });

  test("a session that never logged in sends nothing on close", async () => {
    await s.createWebSocket();
    const session = s.createRtcSession(CALLER, null);
    session.close();
    await flush();
    expect(bridge.messages).toEqual([]);
  });

  test("a closed session's timers send nothing more", async () => {
    const { session } = await calling(false);
    answerWith(false);
    session.close();
    await vi.advanceTimersByTimeAsync(20000);
    expect(callFailures()).toEqual([]);
  });
});

/** Starts a call in a browser whose WebRTC is missing; the session and how the call ends. */
async function callingWithoutWebRtc(forceFallback: boolean) {
  await s.createWebSocket();
  await vi.advanceTimersByTimeAsync(200);
  const session = s.createRtcSession(CALLER, null);
  const outcome: Outcome = { settled: false };
  session.call(LISTENER, forceFallback).then(
    (value) => Object.assign(outcome, { settled: true, value }),
    (error) => Object.assign(outcome, { settled: true, error }),
  );
  await flush();
  return { session, outcome };
}

class ThrowingPeerConnection {
  constructor() {
    throw new Error("WebRTC is disabled");
  }
}

describe("a caller that cannot connect directly", () => {
  const noWebRtc: [string, () => void][] = [
    ["no RTCPeerConnection at all", () => vi.stubGlobal("RTCPeerConnection", undefined)],
    [
      "a constructor that refuses",
      () => vi.stubGlobal("RTCPeerConnection", ThrowingPeerConnection),
    ],
  ];

  test.each(noWebRtc)(
    "with %s, the call offers and asks for the relay once answered",
    async (_, disable) => {
      disable();
      const { session, outcome } = await callingWithoutWebRtc(false);
      expect(session.peerConnection).toBeNull();
      const [login, offer] = bridge.messages;
      expect(login).toEqual({ type: 0, id: CALLER });
      expect(offer).toMatchObject({ type: 1, recipientId: LISTENER, callerId: CALLER });
      const sdp = (offer.offer as RTCSessionDescriptionInit).sdp ?? "";
      expect(sdp).toMatch(/^v=0\r\n/);
      expect(sdp).toContain("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
      expect(sdp).toMatch(/a=ice-ufrag:\S{4,}\r\n/);
      expect(sdp).toMatch(/a=fingerprint:sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}\r\n/);
      expect(relayRequests()).toEqual([]);

      answerWith(true);
      await flush();
      expect(relayRequests()).toEqual([{ type: 5, recipientId: LISTENER, callerId: CALLER }]);
      bridge.deliver({ type: 16, targetId: CALLER, success: true, callerId: RELAY_ID });
      await flush();
      expect(outcome.value).toBeInstanceOf(s.RelayChannel);
    },
  );

  test("without WebRTC and a sender that refuses the relay, the call fails at once", async () => {
    vi.stubGlobal("RTCPeerConnection", undefined);
    const { outcome } = await callingWithoutWebRtc(false);
    answerWith(false);
    await flush();
    expect(relayRequests()).toEqual([]);
    expect(callFailures()).toHaveLength(1);
    expect(outcome.error).toBeInstanceOf(s.PeerConnectionError);
  });

  test("without WebRTC, a forced relay is asked for once answered", async () => {
    vi.stubGlobal("RTCPeerConnection", undefined);
    await callingWithoutWebRtc(true);
    answerWith(false);
    await flush();
    expect(relayRequests()).toHaveLength(1);
  });

  test("two offers from browsers without WebRTC carry different credentials", async () => {
    const { relayOnlyOffer } = await import("./relayOnlyOffer");
    const ufrag = (sdp = "") => /a=ice-ufrag:(\S+)/.exec(sdp)?.[1];
    expect(ufrag(relayOnlyOffer().sdp)).not.toBe(ufrag(relayOnlyOffer().sdp));
  });

  const failures: [string, (pc: FakePeerConnection, channel: FakeDataChannel) => void][] = [
    ["ICE failed", (pc) => pc.setIceState("failed")],
    ["the channel closed", (_, channel) => channel.closeFromPeer()],
    ["the channel failed", (_, channel) => channel.fail()],
  ];

  test.each(failures)(
    "%s before the answer: the relay is asked for once the sender allows it",
    async (_, fail) => {
      const { pc, channel, outcome } = await calling(false);
      fail(pc, channel);
      await flush();
      expect(outcome.settled).toBe(false);
      expect(callFailures()).toEqual([]);
      answerWith(true);
      await flush();
      expect(relayRequests()).toHaveLength(1);
      expect(pc.remoteDescription).toBeNull();
      bridge.deliver({ type: 16, targetId: CALLER, success: true, callerId: RELAY_ID });
      await flush();
      expect(outcome.value).toBeInstanceOf(s.RelayChannel);
    },
  );

  test("a direct attempt failed before an answer that refuses the relay ends the call", async () => {
    const { pc, outcome } = await calling(false);
    pc.setIceState("failed");
    answerWith(false);
    await flush();
    expect(relayRequests()).toEqual([]);
    expect(callFailures()).toHaveLength(1);
    expect(outcome.error).toBeInstanceOf(s.PeerConnectionError);
  });

  test("an offer that cannot be made is replaced by one the sender can still answer", async () => {
    vi.spyOn(FakePeerConnection.prototype, "createOffer").mockRejectedValue(new Error("no codecs"));
    await calling(false);
    const offers = bridge.messages.filter((m) => m.type === 1);
    expect(offers).toHaveLength(1);
    expect((offers[0].offer as RTCSessionDescriptionInit).sdp).toContain("webrtc-datachannel");
    answerWith(true);
    await flush();
    expect(relayRequests()).toHaveLength(1);
  });
});
