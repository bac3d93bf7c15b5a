import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { useHostSignallingSocket } from "../adapters/testing/hostSignalling";
import { SETTINGS } from "../settings";
import {
  FakeBridge,
  FakeDataChannel,
  FakePeerConnection,
  installFakeRtc,
} from "../signalling/testing/fakes";

type Transfer = typeof import("./index");
type Signalling = typeof import("../signalling/index");

let t: Transfer;
let s: Signalling;
let bridge: FakeBridge;

const offer = { type: "offer", sdp: "remote-offer" };
const candidate = { candidate: "candidate:1 1 udp 1 10.0.0.1 5000 typ host", sdpMid: "0" };
const UNREACHABLE = "Connection timeout - signaling server unreachable";

beforeEach(async () => {
  vi.resetModules();
  installFakeRtc();
  t = await import("./index");
  s = await import("../signalling/index");
  await useHostSignallingSocket();
  bridge = new FakeBridge();
});

afterEach(async () => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  // Stops the connection's keepalive before the host goes away.
  await s.closeWebSocket().catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 0));
  vi.restoreAllMocks();
  delete window.__skifflyHost;
});

function parseLink(link: string): { keyText: string; sessionId: string; mode: string } {
  const prefix = `${SETTINGS.sharePageOrigin}/quick#`;
  expect(link.startsWith(prefix)).toBe(true);
  const fields = link.slice(prefix.length).split(",");
  expect(fields).toHaveLength(3);
  const [keyText, sessionId, mode] = fields;
  return { keyText, sessionId, mode };
}

// A share started on the fake host, up to its link.
async function started(onConnecting?: () => void) {
  const links: string[] = [];
  const loginsAtLink: unknown[] = [];
  const share = t.startQuickShare((link) => {
    links.push(link);
    loginsAtLink.push(...bridge.messages.filter((m) => m.type === 0));
  }, onConnecting);
  share.catch(() => {});
  await vi.waitFor(() => expect(links).toHaveLength(1));
  const { sessionId } = parseLink(links[0]);
  return { share, links, loginsAtLink, sessionId };
}

function offerFrom(sessionId: string, callerId: string): FakePeerConnection {
  const before = FakePeerConnection.instances.length;
  bridge.deliver({ type: 11, targetId: sessionId, callerId, offer });
  const pc = FakePeerConnection.instances[before];
  expect(pc).toBeDefined();
  return pc;
}

function openChannel(pc: FakePeerConnection): FakeDataChannel {
  const channel = new FakeDataChannel("sendDataChannel");
  channel.readyState = "open";
  pc.announceChannel(channel);
  return channel;
}

describe("the session id", () => {
  test("is always eight characters from 0 to 9 and a to f", () => {
    const ids = Array.from({ length: 500 }, () => t.newSessionId());
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}$/);
    expect(new Set(ids).size).toBeGreaterThan(490);
    expect(new Set(ids.join(""))).toEqual(new Set("0123456789abcdef"));
  });
});

describe("starting a share", () => {
  test("the link comes once, after the login, with the key text, the session id and R", async () => {
    const { links, loginsAtLink, sessionId } = await started();
    const { keyText, mode } = parseLink(links[0]);
    expect(keyText).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(sessionId).toMatch(/^[0-9a-f]{8}$/);
    expect(mode).toBe("R");
    expect(links[0].split("#")[1].split(",")).toHaveLength(3);
    expect(loginsAtLink).toEqual([{ type: 0, id: sessionId }]);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(links).toHaveLength(1);
  });

  test("the first recipient's channel completes the share with a transfer under the link's key", async () => {
    const connecting = vi.fn();
    const { share, links, sessionId } = await started(connecting);
    const pc = offerFrom(sessionId, "CALLER01");
    await vi.waitFor(() => expect(pc.localDescription).not.toBeNull());
    expect(connecting).not.toHaveBeenCalled();
    bridge.deliver({ type: 13, targetId: sessionId, callerId: "CALLER01", candidate });
    await vi.waitFor(() => expect(connecting).toHaveBeenCalledTimes(1));
    const channel = openChannel(pc);

    const transfer = await share;
    expect(transfer).toBeInstanceOf(t.FileTransfer);
    expect(transfer.channel).toBe(channel);
    expect(transfer.isUsingRelayChannel()).toBe(false);
    // The recipient's key, rebuilt from the link, opens what the transfer seals.
    const key = await t.importShareKeyText(parseLink(links[0]).keyText);
    const envelope = await transfer.encryptData(Uint8Array.of(1, 2, 3));
    expect(await t.openEnvelope(key, envelope)).toEqual(Uint8Array.of(1, 2, 3));
  });

  test("a recipient that asks for the relay gets a transfer on a relay channel", async () => {
    const { share, sessionId } = await started();
    const pc = offerFrom(sessionId, "CALLER01");
    await vi.waitFor(() => expect(pc.localDescription).not.toBeNull());
    bridge.deliver({
      type: 15,
      targetId: sessionId,
      callerId: "CALLER01",
      newRtcSessionId: "RELAY001",
    });
    const transfer = await share;
    expect(transfer.channel).toBeInstanceOf(s.RelayChannel);
    expect(transfer.isUsingRelayChannel()).toBe(true);
    expect((transfer.channel as InstanceType<Signalling["RelayChannel"]>).targetId).toBe(
      "CALLER01",
    );
  });

  test("once a recipient is connected, a second caller gets no peer connection", async () => {
    const { share, sessionId } = await started();
    const first = offerFrom(sessionId, "CALLER01");
    await vi.waitFor(() => expect(first.localDescription).not.toBeNull());
    const firstChannel = openChannel(first);
    const transfer = await share;

    bridge.deliver({ type: 11, targetId: sessionId, callerId: "CALLER02", offer });
    bridge.deliver({ type: 17, targetId: sessionId, callerId: "CALLER02" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(FakePeerConnection.instances).toEqual([first]);
    expect(first.closed).toBe(false);
    expect(transfer.channel).toBe(firstChannel);
    expect(s.rtcSessions.map((session) => session.sessionId)).toEqual([
      sessionId,
      sessionId + "CALLER01",
    ]);
    expect(await share).toBe(transfer);
  });

  test("a recipient whose direct connection failed is served through the relay it asks for", async () => {
    const { share, sessionId } = await started();
    const pc = offerFrom(sessionId, "CALLER01");
    await vi.waitFor(() => expect(pc.localDescription).not.toBeNull());
    pc.connectionState = "failed";
    pc.dispatchEvent(new Event("connectionstatechange"));
    bridge.deliver({
      type: 15,
      targetId: sessionId,
      callerId: "CALLER01",
      newRtcSessionId: "RELAY001",
    });
    const transfer = await share;
    expect(transfer.isUsingRelayChannel()).toBe(true);
  });

  test("a channel error before it opens fails the share; a caller giving up does not", async () => {
    const { share, sessionId } = await started();
    const quitter = offerFrom(sessionId, "CALLER01");
    bridge.deliver({ type: 17, targetId: sessionId, callerId: "CALLER01" });
    await vi.waitFor(() => expect(quitter.closed).toBe(true));
    const pc = offerFrom(sessionId, "CALLER02");
    await vi.waitFor(() => expect(pc.localDescription).not.toBeNull());
    const channel = new FakeDataChannel("sendDataChannel");
    pc.announceChannel(channel);
    channel.fail();
    await expect(share).rejects.toThrow("Data channel error");
  });

  test("a new share closes the previous share's sessions before it logs in", async () => {
    const previous = await started();
    const pc = offerFrom(previous.sessionId, "CALLER01");
    await vi.waitFor(() => expect(pc.localDescription).not.toBeNull());
    openChannel(pc);
    await previous.share;

    const next = await started();
    expect(next.sessionId).not.toBe(previous.sessionId);
    expect(pc.closed).toBe(true);
    const sequence = bridge.messages.filter((m) => m.type === 0 || m.type === -1);
    expect(sequence).toEqual([
      { type: 0, id: previous.sessionId },
      { type: -1, sessionId: previous.sessionId },
      { type: 0, id: next.sessionId },
    ]);
    expect(s.rtcSessions.map((session) => session.sessionId)).toEqual([next.sessionId]);
  });
});

describe("a share that cannot start", () => {
  test("with the signalling server unreachable it fails and no link is made", async () => {
    bridge.connectError = "WebSocket connect failed: Connection refused";
    const onLink = vi.fn();
    await expect(t.startQuickShare(onLink)).rejects.toThrow(UNREACHABLE);
    expect(onLink).not.toHaveBeenCalled();
    expect(s.rtcSessions).toEqual([]);
  });

  test.each([
    ["the connection never opens", () => (bridge.autoOpen = false)],
    [
      "the connect request never answers",
      () => bridge.host.respond("ws_connect", () => new Promise(() => {})),
    ],
  ])("when %s it fails after 8000 ms", async (_case, arrange) => {
    arrange();
    vi.useFakeTimers();
    const onLink = vi.fn();
    let outcome: unknown;
    t.startQuickShare(onLink).then(
      () => (outcome = "completed"),
      (error: Error) => (outcome = error.message),
    );
    await vi.advanceTimersByTimeAsync(7999);
    expect(outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toBe(UNREACHABLE);
    expect(onLink).not.toHaveBeenCalled();
    expect(s.rtcSessions).toEqual([]);
  });

  test("without Web Crypto it fails with its own message", async () => {
    vi.stubGlobal("crypto", undefined);
    const onLink = vi.fn();
    await expect(t.startQuickShare(onLink)).rejects.toThrow(
      "WebCrypto not available - requires secure context",
    );
    expect(onLink).not.toHaveBeenCalled();
  });

  test("a key that cannot be made fails the share with that error", async () => {
    vi.spyOn(crypto.subtle, "generateKey").mockRejectedValue(new Error("no entropy"));
    const onLink = vi.fn();
    await expect(t.startQuickShare(onLink)).rejects.toThrow("no entropy");
    expect(onLink).not.toHaveBeenCalled();
  });
});
