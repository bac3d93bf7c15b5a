import { afterEach, beforeEach, describe, expect, test, vi, type MockInstance } from "vitest";
import { useHostSignallingSocket } from "../adapters/testing/hostSignalling";
import {
  FakeBridge,
  FakeDataChannel,
  FakePeerConnection,
  gate,
  installFakeRtc,
  removeFakes,
} from "./testing/fakes";

type Signalling = typeof import("./index");

let s: Signalling;
let bridge: FakeBridge;
let log: MockInstance<typeof console.log>;

const LISTENER = "LLLLLLLL";
const CALLER = "CCCCCCCC";
const RELAY_ID = "NNNNNNNN";
const flush = () => vi.advanceTimersByTimeAsync(0);
const offer = { type: "offer", sdp: "remote-offer" };
const candidate = { candidate: "candidate:1 1 udp 1 10.0.0.1 5000 typ host", sdpMid: "0" };

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  log = installFakeRtc();
  s = await import("./index");
  await useHostSignallingSocket();
  bridge = new FakeBridge();
});

afterEach(removeFakes);

const logins = () => bridge.messages.filter((m) => m.type === 0);
const logged = (text: string) => log.mock.calls.filter((args) => args[0] === text);

async function listening(allowFallback = true) {
  const listener = s.createRtcListener(LISTENER);
  await s.createWebSocket();
  await listener.listen(allowFallback);
  await flush();
  return listener;
}

async function offered(allowFallback = true) {
  const listener = await listening(allowFallback);
  bridge.deliver({ type: 11, targetId: LISTENER, callerId: CALLER, offer });
  await flush();
  return { listener, pc: FakePeerConnection.instances[0] };
}

describe("logging in", () => {
  test("a listener present at the open logs in once across the open and listen", async () => {
    const listener = s.createRtcListener(LISTENER);
    await s.createWebSocket();
    await listener.listen(true);
    await flush();
    expect(logins()).toEqual([{ type: 0, id: LISTENER }]);
    expect(logged("[RtcListener] WebSocket already open")).toHaveLength(1);
  });

  test("listen before the open waits for it, then logs in once", async () => {
    bridge.autoOpen = false;
    const listener = s.createRtcListener(LISTENER);
    let listeningDone = false;
    void listener.listen(true).then(() => (listeningDone = true));
    await s.createWebSocket();
    await vi.advanceTimersByTimeAsync(60000);
    expect(listeningDone).toBe(false);
    expect(logged("[RtcListener] Waiting for WebSocket open event...")).toHaveLength(1);
    bridge.open();
    await flush();
    expect(listeningDone).toBe(true);
    expect(logins()).toEqual([{ type: 0, id: LISTENER }]);
  });

  test("after a drop and reopen the same id logs in again exactly once", async () => {
    await listening();
    await vi.advanceTimersByTimeAsync(200);
    bridge.drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.connects).toBe(2);
    await flush();
    expect(logins()).toEqual([
      { type: 0, id: LISTENER },
      { type: 0, id: LISTENER },
    ]);
  });

  test("a closed listener neither logs in nor listens", async () => {
    const listener = s.createRtcListener(LISTENER);
    listener.close();
    await s.createWebSocket();
    listener._listen(true);
    await flush();
    expect(logins()).toEqual([]);
    expect(listener.onmessage).toBeNull();
  });
});

describe("answering", () => {
  test("an offer is answered with the listener's id as sessionId and its fallback choice", async () => {
    const { pc } = await offered(false);
    expect(pc.config).toEqual(s.RTC_CONFIG);
    expect(pc.remoteDescription).toEqual(offer);
    const answer = bridge.messages.find((m) => m.type === 2);
    expect(answer).toEqual({
      type: 2,
      sessionId: LISTENER,
      answer: { type: "answer", sdp: "answer-sdp" },
      recipientId: CALLER,
      currentUserCanFallback: false,
    });
  });

  test("a second offer from the same caller reuses its peer connection", async () => {
    await offered();
    bridge.deliver({ type: 11, targetId: LISTENER, callerId: CALLER, offer });
    await flush();
    expect(FakePeerConnection.instances).toHaveLength(1);
    expect(bridge.messages.filter((m) => m.type === 2)).toHaveLength(2);
  });

  test("an offer without offer, or without a caller, is ignored", async () => {
    await listening();
    bridge.deliver({ type: 11, targetId: LISTENER, callerId: CALLER });
    bridge.deliver({ type: 11, targetId: LISTENER, offer });
    await flush();
    expect(FakePeerConnection.instances).toEqual([]);
  });

  test("local candidates go to the caller; the end-of-candidates event is skipped", async () => {
    const { pc } = await offered();
    pc.emitCandidate(candidate);
    pc.emitCandidate(null);
    await flush();
    expect(bridge.messages.filter((m) => m.type === 3)).toEqual([
      { type: 3, callerId: LISTENER, candidate, recipientId: CALLER },
    ]);
  });
});

describe("remote candidates", () => {
  test("a candidate before any offer from its caller is dropped", async () => {
    const listener = await listening();
    const oncandidate = vi.fn();
    listener.oncandidate = oncandidate;
    bridge.deliver({ type: 13, targetId: LISTENER, callerId: CALLER, candidate });
    bridge.deliver({ type: 11, targetId: LISTENER, callerId: CALLER, offer });
    await flush();
    expect(oncandidate).not.toHaveBeenCalled();
    expect(FakePeerConnection.instances[0].addedCandidates).toEqual([]);
  });

  test("a candidate during the offer is held and added once the remote description is set", async () => {
    const listener = await listening();
    const oncandidate = vi.fn();
    listener.oncandidate = oncandidate;
    const remoteSet = gate();
    vi.stubGlobal(
      "RTCPeerConnection",
      class extends FakePeerConnection {
        remoteGate = remoteSet;
      },
    );
    bridge.deliver({ type: 11, targetId: LISTENER, callerId: CALLER, offer });
    bridge.deliver({ type: 13, targetId: LISTENER, callerId: CALLER, candidate });
    await flush();
    const pc = FakePeerConnection.instances[0];
    expect(oncandidate).toHaveBeenCalledTimes(1);
    expect(pc.addedCandidates).toEqual([]);
    remoteSet.release();
    await flush();
    expect(pc.addedCandidates).toEqual([candidate]);
  });

  test("a candidate after the offer is added at once; one without candidate is ignored", async () => {
    const { listener, pc } = await offered();
    const oncandidate = vi.fn();
    listener.oncandidate = oncandidate;
    bridge.deliver({ type: 13, targetId: LISTENER, callerId: CALLER });
    bridge.deliver({ type: 13, targetId: LISTENER, callerId: CALLER, candidate });
    await flush();
    expect(oncandidate).toHaveBeenCalledTimes(1);
    expect(pc.addedCandidates).toEqual([candidate]);
  });
});

describe("handing over channels", () => {
  test("a direct channel that arrives open is announced at once with a session owning its connection", async () => {
    const { listener, pc } = await offered();
    const announced = vi.fn();
    listener.onrtcsession = announced;
    const channel = new FakeDataChannel("sendDataChannel");
    channel.readyState = "open";
    pc.announceChannel(channel);
    expect(announced).toHaveBeenCalledTimes(1);
    const [session, handed] = announced.mock.calls[0];
    expect(handed).toBe(channel);
    expect(channel.binaryType).toBe("arraybuffer");
    expect(session.sessionId).toBe(LISTENER + CALLER);
    expect(session.peerConnection).toBe(pc);
    expect(s.rtcSessions).toContain(session);
    expect(listener.callerIdPeerConnectionEntries).toEqual([]);
  });

  test("a connecting channel is announced when it opens", async () => {
    const { listener, pc } = await offered();
    const announced = vi.fn();
    listener.onrtcsession = announced;
    const channel = new FakeDataChannel("sendDataChannel");
    pc.announceChannel(channel);
    expect(announced).not.toHaveBeenCalled();
    channel.open();
    expect(announced).toHaveBeenCalledTimes(1);
  });

  test("a channel error reaches onerror as an error", async () => {
    const { listener, pc } = await offered();
    const onerror = vi.fn();
    listener.onerror = onerror;
    const channel = new FakeDataChannel("sendDataChannel");
    pc.announceChannel(channel);
    channel.fail();
    expect(onerror.mock.calls[0][0]).toEqual(new Error("Data channel error"));
  });

  test("a relay request logs in the new id, then replies, then hands over a relay channel", async () => {
    const { listener, pc } = await offered();
    const announced = vi.fn();
    listener.onrtcsession = announced;
    const before = bridge.messages.length;
    bridge.deliver({ type: 15, targetId: LISTENER, callerId: CALLER, newRtcSessionId: RELAY_ID });
    await flush();
    expect(bridge.messages.slice(before)).toEqual([
      { type: 0, id: RELAY_ID },
      { type: 6, callerId: RELAY_ID, recipientId: CALLER, success: true },
    ]);
    const [session, channel] = announced.mock.calls[0];
    expect(channel).toBeInstanceOf(s.RelayChannel);
    expect(channel.targetId).toBe(CALLER);
    expect(channel.rtcSession).toBe(session);
    expect(session.sessionId).toBe(RELAY_ID);
    expect(session.peerConnection).toBeNull();
    expect(s.rtcSessions).toContain(session);
    expect(pc.closed).toBe(false);

    // The relay channel receives the packets addressed to the new id.
    const received: number[][] = [];
    channel.addEventListener("message", (e: MessageEvent<ArrayBuffer>) =>
      received.push(Array.from(new Uint8Array(e.data))),
    );
    const enc = (t: string) => Array.from(new TextEncoder().encode(t));
    bridge.deliverBinary([14, ...enc(RELAY_ID), ...enc(CALLER), 5, 6]);
    expect(received).toEqual([[5, 6]]);
  });

  test.each([
    ["from a caller without an offer", "XXXXXXXX", RELAY_ID],
    ["without a relay id", CALLER, undefined],
    ["under the listener's own id", CALLER, LISTENER],
  ])("a relay request %s is ignored", async (_name, callerId, newRtcSessionId) => {
    const { listener } = await offered();
    const announced = vi.fn();
    listener.onrtcsession = announced;
    const before = bridge.messages.length;
    bridge.deliver({ type: 15, targetId: LISTENER, callerId, newRtcSessionId });
    await flush();
    expect(announced).not.toHaveBeenCalled();
    expect(bridge.messages.length).toBe(before);
    expect(listener.closed).toBe(false);
  });

  test("a relay request after the caller's direct channel is ignored", async () => {
    const { listener, pc } = await offered();
    const announced = vi.fn();
    listener.onrtcsession = announced;
    pc.announceChannel(new FakeDataChannel("sendDataChannel"));
    bridge.deliver({ type: 15, targetId: LISTENER, callerId: CALLER, newRtcSessionId: RELAY_ID });
    await flush();
    expect(bridge.messages.filter((m) => m.type === 6)).toEqual([]);
  });

  test("a connected recipient's failed connection is reported as PeerConnectionError", async () => {
    const { listener, pc } = await offered();
    const onerror = vi.fn();
    listener.onerror = onerror;
    pc.announceChannel(new FakeDataChannel("sendDataChannel"));
    pc.setConnectionState("failed");
    expect(onerror).toHaveBeenCalledTimes(1);
    const [error] = onerror.mock.calls[0];
    expect(error).toBeInstanceOf(s.PeerConnectionError);
    expect(error.message).toBe("Could not connect to remote peer");
    expect(error.name).toBe("PeerConnectionError");
  });
});

describe("strangers", () => {
  const STRANGER = "SSSSSSSS";

  test.each([
    ["a CALL_FAILED from an id that never offered", false],
    ["a CALL_FAILED from a caller whose attempt is under way", true],
  ])("%s does not fail the waiting share", async (_name, offeredFirst) => {
    const { listener, pc } = await offered();
    const onerror = vi.fn();
    listener.onerror = onerror;
    if (offeredFirst) {
      bridge.deliver({ type: 11, targetId: LISTENER, callerId: STRANGER, offer });
      await flush();
    }
    bridge.deliver({ type: 17, targetId: LISTENER, callerId: STRANGER });
    await flush();
    expect(onerror).not.toHaveBeenCalled();
    // The stranger's attempt, if any, ends; the genuine caller's goes on.
    expect(listener.callerIdPeerConnectionEntries.map((e) => e.callerId)).toEqual([CALLER]);
    expect(pc.closed).toBe(false);
    if (offeredFirst) expect(FakePeerConnection.instances[1].closed).toBe(true);
  });

  test("a failed attempt before any recipient is connected does not fail the share", async () => {
    const { listener, pc } = await offered();
    const onerror = vi.fn();
    listener.onerror = onerror;
    pc.setConnectionState("failed");
    expect(onerror).not.toHaveBeenCalled();
    // The caller may still ask for the relay.
    const announced = vi.fn();
    listener.onrtcsession = announced;
    bridge.deliver({ type: 15, targetId: LISTENER, callerId: CALLER, newRtcSessionId: RELAY_ID });
    await flush();
    expect(announced).toHaveBeenCalledTimes(1);
  });

  test("after a recipient is connected, messages from any other id change nothing", async () => {
    const { listener, pc } = await offered();
    bridge.deliver({ type: 11, targetId: LISTENER, callerId: STRANGER, offer });
    await flush();
    const pending = FakePeerConnection.instances[1];
    const onerror = vi.fn();
    const announced = vi.fn();
    const oncandidate = vi.fn();
    Object.assign(listener, { onerror, onrtcsession: announced, oncandidate });
    bridge.deliver({ type: 15, targetId: LISTENER, callerId: CALLER, newRtcSessionId: RELAY_ID });
    await flush();
    expect(announced).toHaveBeenCalledTimes(1);
    // The other caller's pending attempt was ended when the recipient connected.
    expect(pending.closed).toBe(true);
    expect(pc.closed).toBe(false);
    const before = bridge.messages.length;
    const instances = FakePeerConnection.instances.length;
    for (const message of [
      { type: 11, callerId: STRANGER, offer },
      { type: 11, callerId: "TTTTTTTT", offer },
      { type: 13, callerId: STRANGER, candidate },
      { type: 15, callerId: STRANGER, newRtcSessionId: "XXXXXXXX" },
      { type: 17, callerId: STRANGER },
      { type: 17 },
    ]) {
      bridge.deliver({ ...message, targetId: LISTENER });
    }
    await flush();
    expect(FakePeerConnection.instances.length).toBe(instances);
    expect(bridge.messages.length).toBe(before);
    expect(announced).toHaveBeenCalledTimes(1);
    expect(onerror).not.toHaveBeenCalled();
    expect(oncandidate).not.toHaveBeenCalled();
  });

  test("a share opens at most 8 peer connections", async () => {
    const listener = await listening();
    for (let i = 0; i < 12; i++) {
      bridge.deliver({ type: 11, targetId: LISTENER, callerId: `CALLER${10 + i}`, offer });
    }
    await flush();
    expect(s.MAX_PEER_CONNECTIONS).toBe(8);
    expect(FakePeerConnection.instances).toHaveLength(8);
    expect(bridge.messages.filter((m) => m.type === 2)).toHaveLength(8);
    // A caller that gave up does not give its place to another.
    bridge.deliver({ type: 17, targetId: LISTENER, callerId: "CALLER10" });
    bridge.deliver({ type: 11, targetId: LISTENER, callerId: "CALLER99", offer });
    await flush();
    expect(FakePeerConnection.instances).toHaveLength(8);
    expect(listener.callerIdPeerConnectionEntries).toHaveLength(7);
  });
});

describe("closing", () => {
  test("a logged-in listener logs out and closes its pending peer connections", async () => {
    const { listener, pc } = await offered();
    const onclose = vi.fn();
    listener.onclose = onclose;
    const before = bridge.messages.length;
    listener.close();
    await flush();
    expect(bridge.messages.slice(before)).toEqual([{ type: -1, sessionId: LISTENER }]);
    expect(pc.closed).toBe(true);
    expect(listener.callerIdPeerConnectionEntries).toEqual([]);
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(s.rtcSessions).not.toContain(listener);
  });

  test("with the connection down it sends nothing and still closes pending peer connections", async () => {
    const { listener, pc } = await offered();
    await vi.advanceTimersByTimeAsync(200);
    bridge.drop();
    const before = bridge.sent.length;
    listener.close();
    await flush();
    expect(bridge.sent.length).toBe(before);
    expect(pc.closed).toBe(true);
  });

  test("a listener that never logged in sends nothing on close", async () => {
    await s.createWebSocket();
    const listener = s.createRtcListener(LISTENER);
    listener.close();
    await flush();
    expect(bridge.messages).toEqual([]);
    expect(listener.closed).toBe(true);
  });
});
