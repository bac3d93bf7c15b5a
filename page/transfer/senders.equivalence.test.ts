// The host's sender and the page's own make the same packets: for the same files and channel
// kind, the same sequence of types, indices, sizes and plaintexts, IVs aside. The host's side
// comes from skiffly-send-packets, a tool built with the C++ tests around the host's file stream.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import { createRtcSession } from "../signalling/registry";
import { RelayChannel } from "../signalling/relayChannel";
import { closeAllSessions } from "../signalling/sessions";
import { SignalType } from "../signalling/signalType";
import type { Bytes } from "./bytes";
import { controlPacket } from "./control";
import { openEnvelope, sealEnvelope } from "./envelope";
import { FileTransfer } from "./fileTransfer";
import { type OfferedFile } from "./packets";
import { generateShareKey } from "./shareKey";
import type { RawChannel } from "./transferChannelOf";
import {
  closeLoopbackSignalling,
  dataChannelPair,
  openLoopbackSignalling,
  type LoopbackRelay,
} from "./testing/channels";

const TOOL =
  process.env.SKIFFLY_SEND_PACKETS ??
  resolve(import.meta.dirname, "../../build/tests/skiffly-send-packets");
const toolBuilt = existsSync(TOOL);
if (!toolBuilt) {
  console.warn(
    `[senders] ${TOOL} is not built: the comparison of both senders is skipped ` +
      "(scripts/build builds it; SKIFFLY_SEND_PACKETS names another build)",
  );
}

const SENDER_ID = "SENDER01";
const RECEIVER_ID = "RECEIVE1";

interface Spec {
  size: number;
  name: string;
  relativePath: string;
  type: string;
}

// Names that JSON.stringify escapes (quotes, backslashes, control characters) and ones it
// leaves as they are (U+2028, U+2029, DEL, non-ASCII).
const FILES: Spec[] = [
  { size: 0, name: "empty", relativePath: "empty", type: "" },
  {
    size: 1,
    name: 'quote" back\\slash',
    relativePath: 'dir/quote" back\\slash',
    type: "text/plain",
  },
  { size: 16385, name: "tab\tnl\n\u0001\u001f\u007f", relativePath: "a/b/c", type: "x/y" },
  { size: 524288, name: "line\u2028para\u2029", relativePath: "line\u2028para\u2029", type: "" },
  { size: 1048576 + 5, name: "café 😀.bin", relativePath: "Ordner/café 😀.bin", type: "image/png" },
];

function bytesOf(spec: Spec, seed: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(spec.size);
  let state = seed * 2654435761 + 1;
  for (let i = 0; i < bytes.length; i++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    bytes[i] = state >>> 24;
  }
  return bytes;
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

async function digest(bytes: Uint8Array): Promise<string> {
  return hex(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes.slice())));
}

// What matters of one packet, after opening: its type, index, length and content.
async function describePackets(key: CryptoKey, envelopes: Bytes[]): Promise<string[]> {
  const out: string[] = [];
  for (const envelope of envelopes) {
    const plain = await openEnvelope(key, envelope);
    const type = plain[0];
    if (type === 2) continue; // the list: the page's, not the host's
    if (type === 0) out.push(`newFile ${new TextDecoder().decode(plain.subarray(1))}`);
    else {
      const view = new DataView(plain.buffer, plain.byteOffset, plain.byteLength);
      const index = view.getUint32(1) * 2 ** 32 + view.getUint32(5);
      out.push(`data ${index} ${plain.length - 9} ${await digest(plain.subarray(9))}`);
    }
  }
  return out;
}

function split(output: Buffer): Bytes[] {
  const envelopes: Bytes[] = [];
  for (let at = 0; at < output.length;) {
    const size = output.readUInt32BE(at);
    envelopes.push(new Uint8Array(output.subarray(at + 4, at + 4 + size)));
    at += 4 + size;
  }
  return envelopes;
}

let dir: string;
let relay: LoopbackRelay;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "skiffly-senders-"));
  ({ relay } = await openLoopbackSignalling());
});

afterAll(async () => {
  closeAllSessions();
  await closeLoopbackSignalling();
  rmSync(dir, { recursive: true, force: true });
});

async function hostPackets(kind: "data" | "relay", key: CryptoKey): Promise<Bytes[]> {
  const raw = new Uint8Array(await crypto.subtle.exportKey("raw", key));
  const list = FILES.map((spec, i) => {
    const path = join(dir, `file-${i}`);
    writeFileSync(path, bytesOf(spec, i + 1));
    return { path, relativePath: spec.relativePath, name: spec.name, type: spec.type };
  });
  const listPath = join(dir, "files.json");
  writeFileSync(listPath, JSON.stringify(list));
  return split(execFileSync(TOOL, [kind, hex(raw), listPath], { maxBuffer: 64 * 1024 * 1024 }));
}

// The page's sender serving the same files, asked for each in turn as a recipient asks.
async function pagePackets(
  kind: "data" | "relay",
  key: CryptoKey,
  counts: number[],
): Promise<Bytes[]> {
  let channel: RawChannel;
  let sent: () => Bytes[];
  let ask: (envelope: Bytes) => void;
  if (kind === "data") {
    const [a] = dataChannelPair();
    channel = a;
    sent = () => a.sent;
    ask = (envelope) => a.deliver(envelope);
  } else {
    const before = relay.sentBy(SENDER_ID).length;
    const r = new RelayChannel(createRtcSession(SENDER_ID), RECEIVER_ID);
    channel = r;
    sent = () => relay.sentBy(SENDER_ID).slice(before);
    ask = (envelope) => r.onbinarydata(envelope.slice().buffer, SignalType.RELAY_DATA_IN);
  }
  const sender = new FileTransfer(channel, key);
  sender.onfilebegin = () => {};
  sender.onprogress = () => {};
  sender.onfilefinished = () => {};
  const files = FILES.map((spec, i) =>
    Object.assign(new File([bytesOf(spec, i + 1)], spec.name, { type: spec.type }), {
      relativePath: spec.relativePath,
    }),
  ) as OfferedFile[];
  sender.serveFiles(files);
  let expected = 0;
  for (let index = 0; index < FILES.length; index++) {
    ask(await sealEnvelope(key, controlPacket({ type: "download", index })));
    expected += counts[index];
    await vi.waitFor(() => expect(sent().length).toBeGreaterThanOrEqual(expected), {
      timeout: 20000,
    });
    const size = FILES[index].size;
    ask(
      await sealEnvelope(
        key,
        controlPacket({ type: "progress", now: size, max: size, done: true }),
      ),
    );
  }
  await new Promise((done) => setTimeout(done, 20));
  return sent();
}

describe.skipIf(!toolBuilt)("the host's sender and the page's", () => {
  for (const kind of ["data", "relay"] as const) {
    test(`make the same packets on a ${kind === "data" ? "data channel" : "relay"}`, async () => {
      vi.spyOn(console, "log").mockImplementation(() => {});
      const key = await generateShareKey();
      const host = await describePackets(key, await hostPackets(kind, key));
      const counts: number[] = [];
      for (const line of host) {
        if (line.startsWith("newFile")) counts.push(0);
        counts[counts.length - 1] += 1;
      }
      expect(counts).toHaveLength(FILES.length);
      const page = await describePackets(key, await pagePackets(kind, key, counts));
      expect(page).toEqual(host);
      // Not a comparison of two empty lists: every file is there, in full.
      expect(host.filter((line) => line.startsWith("newFile"))).toHaveLength(FILES.length);
      vi.restoreAllMocks();
    }, 60000);
  }
});
