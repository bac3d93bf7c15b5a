// A whole share through a real signalling server on loopback: the share's link, a
// recipient that calls on the relay, and files sent and checked end to end.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { startLoopback, stopLoopback, type Loopback } from "../signalling/testing/loopback";

type Transfer = typeof import("./index");
type Signalling = typeof import("../signalling/index");

let t: Transfer;
let s: Signalling;
let loopback: Loopback;

beforeEach(async () => {
  loopback = await startLoopback();
  t = await import("./index");
  s = await import("../signalling/index");
});

afterEach(() => stopLoopback(loopback, () => s.closeWebSocket()));

async function sha256(data: BufferSource): Promise<string> {
  const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", data));
  return Array.from(hash, (b) => b.toString(16).padStart(2, "0")).join("");
}

test("a recipient with the link receives every file over the relay", async () => {
  const files = [
    new File([crypto.getRandomValues(new Uint8Array(60000))], "notes.txt", { type: "text/plain" }),
    new File([new Uint8Array(0)], "empty.bin"),
    new File([new Uint8Array(1048576).map((_, i) => (i * 7919) % 251)], "photo.raw"),
  ];
  const links: string[] = [];
  const sharing = t.startQuickShare((link) => links.push(link));
  await vi.waitFor(() => expect(links).toHaveLength(1), { timeout: 4000 });
  const [keyText, sessionId] = links[0].split("#")[1].split(",");

  // The recipient's side: the key from the link, a call that asks for the relay.
  const key = await t.importShareKeyText(keyText);
  const caller = s.createRtcSession("CALLER01", null);
  const callerChannel = await caller.call(sessionId, true);
  const sender = await sharing;
  expect(sender.isUsingRelayChannel()).toBe(true);

  const finished: string[] = [];
  sender.onfilebegin = () => {};
  sender.onprogress = () => {};
  sender.onfilefinished = (record) => finished.push(record.name);
  sender.onerror = (error) => finished.push(`error ${error.message}`);
  sender.serveFiles(files);

  const receiver = new t.FileTransfer(
    callerChannel as InstanceType<Signalling["RelayChannel"]>,
    key,
  );
  const received = new Map<string, Uint8Array<ArrayBuffer>[]>();
  receiver.onfiledata = (chunk, record) =>
    received.set(record.name, [...(received.get(record.name) ?? []), chunk]);
  receiver.onprogress = () => {};
  const done: string[] = [];
  receiver.onfilefinished = (record) => done.push(record.name);
  const list = await new Promise<unknown>((resolve) => receiver.queryForFiles(resolve));
  expect(list).toEqual(
    files.map((f) => ({ relativePath: f.name, name: f.name, size: f.size, type: f.type })),
  );

  for (let index = 0; index < files.length; index++) {
    receiver.requestFile(index);
    await vi.waitFor(() => expect(finished).toHaveLength(index + 1), { timeout: 8000 });
  }
  expect(finished).toEqual(["notes.txt", "empty.bin", "photo.raw"]);
  expect(done).toEqual(finished);
  for (const file of files) {
    const chunks = received.get(file.name) ?? [];
    const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
    expect(await sha256(bytes)).toBe(await sha256(await file.arrayBuffer()));
  }
}, 20000);
