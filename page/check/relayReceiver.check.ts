// The receiving end of a share through a running server: the share page's own receiver opens
// the link that the sender (relaySender.check.ts, another process) published, asks for the
// relay, saves every file and compares it with what was offered by SHA-256.
import { expect, test, vi } from "vitest";
import WebSocket from "ws";
import { parseShareFragment } from "../share/link";
import type { FileSink } from "../share/receiver";
import type { WebSocketLike } from "../signalling/browserSocket";
import { FakePeerConnection } from "../signalling/testing/fakes";
import { readOffer, sentMarked, serverUrl, sha256 } from "./handoff";

function memorySink(saved: Map<string, Uint8Array[]>): FileSink {
  return {
    async open(record) {
      const chunks: Uint8Array[] = [];
      saved.set(record.name, chunks);
      return {
        async write(chunk) {
          chunks.push(chunk.slice());
        },
        async close() {},
        async abort() {},
      };
    },
  };
}

test("the share page's receiver gets every file whole through the server's relay", async () => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.stubGlobal("RTCPeerConnection", FakePeerConnection);
  const { openShare } = await import("../share/receiver");
  const { BrowserSignallingSocket, closeAllSessions, closeWebSocket, useSignallingSocket } =
    await import("../signalling/index");
  useSignallingSocket(
    new BrowserSignallingSocket((url) => new WebSocket(url) as unknown as WebSocketLike),
    serverUrl(),
  );

  const offer = await vi.waitFor(
    () => {
      const found = readOffer();
      if (!found) throw new Error("the sender has not published its link");
      return found;
    },
    { timeout: 120000, interval: 200 },
  );
  const address = parseShareFragment(new URL(offer.link).hash);
  if (address instanceof Error) throw address;

  const connection = await openShare(address, true, { callMs: 30000, stallMs: 30000 });
  expect(connection.relay).toBe(true);
  expect(connection.files.map((f) => [f.name, f.size])).toEqual(
    offer.files.map((f) => [f.name, f.size]),
  );
  const saved = new Map<string, Uint8Array[]>();
  await connection.receiveAll(memorySink(saved));
  const received = [...saved].map(([name, chunks]) => {
    const bytes = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
    let at = 0;
    for (const chunk of chunks) {
      bytes.set(chunk, at);
      at += chunk.length;
    }
    return { name, size: bytes.length, sha256: sha256(bytes) };
  });
  expect(received).toEqual(offer.files);
  // Like an open share page, stay until the sender has heard that the last file arrived.
  await vi.waitFor(() => expect(sentMarked()).toBe(true), { timeout: 60000, interval: 200 });
  closeAllSessions();
  await closeWebSocket().catch(() => {});
});
