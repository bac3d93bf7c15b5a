// The sending end of a share through a running server: the page's own quick share offers
// files, and a recipient in another process (relayReceiver.check.ts) takes them through the
// server's relay. Run by scripts/check-server-package, which starts both ends.
import { randomBytes } from "node:crypto";
import { expect, test, vi } from "vitest";
import WebSocket from "ws";
import type { WebSocketLike } from "../signalling/browserSocket";
import { FakePeerConnection } from "../signalling/testing/fakes";
import { markSent, serverUrl, sha256, writeOffer } from "./handoff";

const MiB = 1024 * 1024;

test("the page's sender hands every file to a recipient through the server's relay", async () => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  // No direct connection: the recipient asks for the relay, and this is what it must pass.
  vi.stubGlobal("RTCPeerConnection", FakePeerConnection);
  const { startQuickShare } = await import("../transfer/index");
  const { BrowserSignallingSocket, closeAllSessions, closeWebSocket, useSignallingSocket } =
    await import("../signalling/index");
  useSignallingSocket(
    new BrowserSignallingSocket((url) => new WebSocket(url) as unknown as WebSocketLike),
    serverUrl(),
  );

  const contents = [
    ["empty.bin", randomBytes(0)],
    ["one-chunk-and-a-byte.bin", randomBytes(16385)],
    ["two-mib-and-some.bin", randomBytes(2 * MiB + 777)],
  ] as const;
  const files = contents.map(([name, bytes]) => new File([new Uint8Array(bytes)], name));

  // The transfer exists once a recipient has called; the link comes before that.
  let link: string | undefined;
  const sending = startQuickShare((made) => (link = made));
  await vi.waitFor(() => expect(link).toMatch(/#[A-Za-z0-9_-]{43},[0-9a-f]{8},R$/), {
    timeout: 30000,
  });
  writeOffer(
    link!,
    contents.map(([name, bytes]) => ({ name, size: bytes.length, sha256: sha256(bytes) })),
  );
  const transfer = await sending;
  const finished: string[] = [];
  const errors: string[] = [];
  transfer.onfilebegin = () => {};
  transfer.onprogress = () => {};
  transfer.onfilefinished = (record) => finished.push(record.name);
  transfer.onerror = (error) => errors.push(error.message);
  transfer.serveFiles(files);

  // The recipient reports each file done; the sender counts it finished then.
  await vi.waitFor(
    () => {
      if (errors.length) throw new Error(`the sender failed: ${errors.join("; ")}`);
      expect(finished).toEqual(contents.map(([name]) => name));
    },
    { timeout: 150000, interval: 200 },
  );
  expect(transfer.isUsingRelayChannel()).toBe(true);
  markSent();
  closeAllSessions();
  await closeWebSocket().catch(() => {});
});
