import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { createRtcSession } from "../signalling/registry";
import { RELAY_PEER_LEFT, RelayChannel } from "../signalling/relayChannel";
import { closeAllSessions } from "../signalling/sessions";
import { fromUtf8, type Bytes } from "./bytes";
import { controlPacket, type ControlMessage, type Progress } from "./control";
import { openEnvelope, sealEnvelope } from "./envelope";
import { READ_BLOCK_SIZE } from "./chunkReader";
import { QUEUED_BYTES_CEILING } from "./dataChannelLink";
import { FileListCollector } from "./fileListCollector";
import { CHUNK_SIZE, FileTransfer, relayStalledText } from "./fileTransfer";
import {
  fileDataPacket,
  newFilePacket,
  parseTransferPacket,
  TransferPacketType,
  type FileInfo,
  type FileListPayload,
  type OfferedFile,
  type TransferPacket,
} from "./packets";
import { generateShareKey } from "./shareKey";
import type { RawChannel } from "./transferChannelOf";
import {
  useHostSignallingSocket,
  useSocketWithoutRelayBudgets,
} from "../adapters/testing/hostSignalling";
import {
  closeLoopbackSignalling,
  dataChannelPair,
  openLoopbackSignalling,
  type LoopbackRelay,
  type TestDataChannel,
} from "./testing/channels";

type Kind = "data channel" | "relay";

const SENDER_ID = "SENDER01";
const RECEIVER_ID = "RECEIVE1";

let relay: LoopbackRelay;

beforeAll(async () => {
  ({ relay } = await openLoopbackSignalling());
});

afterAll(closeLoopbackSignalling);

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  closeAllSessions();
  relay.forgetBudgets();
  vi.restoreAllMocks();
});

interface Link {
  sender: RawChannel;
  receiver: RawChannel;
  sentBySender(): Bytes[];
  sentByReceiver(): Bytes[];
  dataChannels?: [TestDataChannel, TestDataChannel];
  relayChannels?: [RelayChannel, RelayChannel];
}

function link(kind: Kind): Link {
  if (kind === "data channel") {
    const [a, b] = dataChannelPair();
    return {
      sender: a,
      receiver: b,
      sentBySender: () => a.sent,
      sentByReceiver: () => b.sent,
      dataChannels: [a, b],
    };
  }
  const before = relay.packets.length;
  const sent = (id: string) => {
    const fresh = relay.packets.slice(before);
    return fresh.filter((p) => fromUtf8(p.subarray(9, 17)) === id).map((p) => p.slice(17));
  };
  const a = new RelayChannel(createRtcSession(SENDER_ID), RECEIVER_ID);
  const b = new RelayChannel(createRtcSession(RECEIVER_ID), SENDER_ID);
  return {
    sender: a,
    receiver: b,
    sentBySender: () => sent(SENDER_ID),
    sentByReceiver: () => sent(RECEIVER_ID),
    relayChannels: [a, b],
  };
}

function randomBytes(size: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(size);
  for (let at = 0; at < size; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
  return bytes;
}

function fileOf(size: number, name = `file-${size}.bin`): File {
  return new File([randomBytes(size)], name, { type: "application/octet-stream" });
}

async function decode(key: CryptoKey, envelopes: Bytes[]): Promise<TransferPacket[]> {
  const packets = await Promise.all(
    envelopes.map(async (e) => parseTransferPacket(await openEnvelope(key, e))),
  );
  return packets.filter((p): p is TransferPacket => p !== undefined);
}

async function decodeControl(key: CryptoKey, envelopes: Bytes[]): Promise<unknown[]> {
  return Promise.all(envelopes.map(async (e) => JSON.parse(fromUtf8(await openEnvelope(key, e)))));
}

function dataPackets(packets: TransferPacket[]) {
  return packets.flatMap((p) =>
    p.type === TransferPacketType.fileData ? [{ index: p.index, length: p.chunk.length }] : [],
  );
}

async function digest(bytes: Uint8Array<ArrayBuffer> | Blob): Promise<string> {
  const data = bytes instanceof Blob ? await bytes.arrayBuffer() : bytes;
  const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", data));
  return `${data.byteLength} bytes, sha-256 ${Array.from(hash, (b) => b.toString(16)).join("")}`;
}

function concat(chunks: Uint8Array[]): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(chunks.reduce((sum, c) => sum + c.length, 0));
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

const reportText = (p: Progress) => `${p.now}${p.done ? " done" : ""}`;

// A sender serving `files` and a receiver on the other end of the link, with what each saw.
/** `resume`: the recipient's token, offered to a sender that keeps a share across a loss. */
async function share(kind: Kind, files: OfferedFile[], resume?: string) {
  const key = await generateShareKey();
  const channels = link(kind);
  const events: string[] = [];
  const senderErrors: Error[] = [];
  const receiverErrors: Error[] = [];
  const finished: FileInfo[] = [];
  const sender = new FileTransfer(channels.sender, key);
  sender.onfilebegin = (r) => events.push(`begin ${r.name}`);
  sender.onprogress = (p, r) => events.push(`progress ${r.name} ${reportText(p)}`);
  sender.onfilefinished = (r) => {
    events.push(`finished ${r.name}`);
    finished.push(r);
  };
  sender.onerror = (e) => senderErrors.push(e);
  const dropped: string[] = [];
  if (resume !== undefined) {
    sender.offersResume = true;
    sender.ondropped = (reason) => dropped.push(reason);
  }
  sender.serveFiles(files);

  const receiver = new FileTransfer(channels.receiver, key);
  const received = new Map<string, Uint8Array[]>();
  const receiverProgress: Progress[] = [];
  const receiverDone: FileInfo[] = [];
  receiver.onfiledata = (chunk, r) => {
    if (!received.has(r.name)) received.set(r.name, []);
    received.get(r.name)!.push(chunk);
  };
  receiver.onprogress = (p) => receiverProgress.push(p);
  receiver.onfilefinished = (r) => receiverDone.push(r);
  receiver.onerror = (e) => receiverErrors.push(e);
  const listPayloads: FileListPayload[] = [];
  const collector = new FileListCollector();
  const list = new Promise<FileInfo[]>((resolve, reject) =>
    receiver.queryForFiles((payload) => {
      listPayloads.push(payload);
      const whole = collector.add(payload);
      if (whole instanceof Error) reject(whole);
      else if (whole) resolve(whole);
    }, resume),
  );
  return {
    key,
    channels,
    sender,
    receiver,
    events,
    senderErrors,
    dropped,
    receiverErrors,
    finished,
    receiverProgress,
    receiverDone,
    listPayloads,
    list,
    delivered: (name: string) => concat(received.get(name) ?? []),
    // Resolves once the sender has heard that `count` files are done.
    finishedCount: (count: number) => vi.waitFor(() => expect(finished).toHaveLength(count)),
  };
}

describe("sending a file", () => {
  const KiB16 = CHUNK_SIZE;
  test.each<[Kind, number, number[], string[]]>([
    ["data channel", 0, [0], ["0 done"]],
    ["data channel", 1, [1], ["1 done"]],
    ["data channel", 16383, [16383], ["16383 done"]],
    ["data channel", 16384, [16384], ["16384 done"]],
    ["data channel", 16385, [16384, 1], ["16385 done"]],
    [
      "data channel",
      1048576,
      Array(64).fill(KiB16),
      ["245760", "737280", "1048576 done"], // 15 packets, 45 packets, the end
    ],
    ["relay", 0, [0], ["0 done"]],
    ["relay", 1, [1], ["1 done"]],
    ["relay", 16383, [16383], ["16383 done"]],
    ["relay", 16384, [16384], ["16384 done"]],
    ["relay", 16385, [16385], ["16385 done"]],
    ["relay", 524287, [524287], ["524287 done"]],
    ["relay", 524288, [507904, 16384], ["524288 done"]],
    ["relay", 1048576, [507904, 507904, 32768], ["1048576 done"]],
  ])("over a %s, %d bytes go as data packets of %j", async (kind, size, lengths, reports) => {
    const file = fileOf(size);
    const s = await share(kind, [file]);
    expect(await s.list).toEqual([
      { relativePath: file.name, name: file.name, size, type: "application/octet-stream" },
    ]);
    s.receiver.requestFile(0);
    await s.finishedCount(1);

    const packets = await decode(s.key, s.channels.sentBySender());
    expect(packets.map((p) => p.type)).toEqual([
      TransferPacketType.fileList,
      TransferPacketType.newFile,
      ...lengths.map(() => TransferPacketType.fileData),
    ]);
    expect(dataPackets(packets)).toEqual(lengths.map((length, index) => ({ index, length })));
    expect(await digest(s.delivered(file.name))).toBe(await digest(file));
    expect(s.events).toEqual([
      `begin ${file.name}`,
      ...reports.map((r) => `progress ${file.name} ${r}`),
      `finished ${file.name}`,
    ]);
    expect(s.senderErrors).toEqual([]);
    expect(s.receiverErrors).toEqual([]);
  });

  test("each data packet costs 37 bytes beyond its chunk on the wire", async () => {
    const s = await share("data channel", [fileOf(16385)]);
    await s.list;
    s.receiver.requestFile(0);
    await s.finishedCount(1);
    const sizes = s.channels.sentBySender().map((e) => e.length);
    expect(sizes.slice(-2)).toEqual([16384 + 37, 1 + 37]);
  });

  test.each<Kind>(["data channel", "relay"])(
    "over a %s, files sent one after another each start at index 0",
    async (kind) => {
      const first = fileOf(40000, "first.bin");
      const second = fileOf(20000, "second.bin");
      const s = await share(kind, [first, second]);
      await s.list;
      s.receiver.requestFile(0);
      await s.finishedCount(1);
      s.receiver.requestFile(1);
      await s.finishedCount(2);
      const packets = await decode(s.key, s.channels.sentBySender());
      const indices = packets.map((p) =>
        p.type === TransferPacketType.fileData ? p.index : p.type === 0 ? p.record.name : "list",
      );
      expect(indices).toEqual(
        kind === "relay"
          ? ["list", "first.bin", 0, "second.bin", 0]
          : ["list", "first.bin", 0, 1, 2, "second.bin", 0, 1],
      );
      expect(await digest(s.delivered("first.bin"))).toBe(await digest(first));
      expect(await digest(s.delivered("second.bin"))).toBe(await digest(second));
      expect(s.finished.map((r) => r.name)).toEqual(["first.bin", "second.bin"]);
    },
  );

  test("a request made while a file is being sent waits until that file is done", async () => {
    const first = fileOf(200000, "first.bin");
    const second = fileOf(30000, "second.bin");
    const s = await share("data channel", [first, second]);
    await s.list;
    s.receiver.requestFile(0);
    s.receiver.requestFile(1);
    await s.finishedCount(2);
    const packets = await decode(s.key, s.channels.sentBySender());
    const names = packets.flatMap((p) =>
      p.type === TransferPacketType.newFile ? [p.record.name] : [],
    );
    expect(names).toEqual(["first.bin", "second.bin"]);
    // Every report went to the file it was about.
    expect(s.events.filter((e) => e.includes("done") || e.startsWith("finished"))).toEqual([
      "progress first.bin 200000 done",
      "finished first.bin",
      "progress second.bin 30000 done",
      "finished second.bin",
    ]);
    expect(await digest(s.delivered("first.bin"))).toBe(await digest(first));
    expect(await digest(s.delivered("second.bin"))).toBe(await digest(second));
  });

  test("a request for a position outside the list sends nothing", async () => {
    const s = await share("data channel", [fileOf(10)]);
    await s.list;
    s.receiver.requestFile(1);
    s.receiver.requestFile(-1);
    await vi.waitFor(() => expect(s.channels.sentByReceiver()).toHaveLength(3));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(s.channels.sentBySender()).toHaveLength(1); // the list
    expect(s.events).toEqual([]);
  });

  test("a channel error reaches onerror as the channel's own error", async () => {
    const [a] = dataChannelPair();
    const transfer = new FileTransfer(a, await generateShareKey());
    const errors: Error[] = [];
    transfer.onerror = (error) => errors.push(error);
    const failure = new Error("SCTP failure");
    a.fail(failure);
    expect(errors).toEqual([failure]);
  });

  test("the channel delivers its messages as byte buffers", async () => {
    const [a] = dataChannelPair();
    a.binaryType = "blob";
    new FileTransfer(a, await generateShareKey());
    expect(a.binaryType).toBe("arraybuffer");
  });

  test("a folder's files carry their paths inside the folder", async () => {
    const file = Object.assign(fileOf(3, "a.txt"), { relativePath: "photos/2024/a.txt" });
    const s = await share("data channel", [file]);
    expect((await s.list)[0].relativePath).toBe("photos/2024/a.txt");
  });
});

describe("the file list", () => {
  test("with no files on offer it is an empty array in one packet", async () => {
    const s = await share("data channel", []);
    expect(await s.list).toEqual([]);
    expect(s.listPayloads).toEqual([[]]);
    const [envelope] = s.channels.sentBySender();
    expect(fromUtf8(await openEnvelope(s.key, envelope))).toBe("\u0002[]");
  });

  test("a long list arrives in three pieces that join back into the list", async () => {
    // About 145000 code units of list text (and more UTF-8 bytes).
    const files = Array.from(
      { length: 1000 },
      (_, i) => new File(["x"], `${"ä".repeat(40)}-${i}.txt`),
    );
    const s = await share("data channel", files);
    const list = await s.list;
    expect(list.map((r) => r.name)).toEqual(files.map((f) => f.name));
    expect(s.listPayloads).toHaveLength(3);
    for (const payload of s.listPayloads) expect(payload).toMatchObject({ total: 3 });
  });

  test("the list request is the first message the receiving end sends", async () => {
    const s = await share("data channel", []);
    await s.list;
    expect(await decodeControl(s.key, s.channels.sentByReceiver())).toEqual([{ type: "list" }]);
  });
});

// The sender's view of a receiver that the test plays by hand.
async function senderWithPeer(kind: Kind, files: OfferedFile[]) {
  const key = await generateShareKey();
  const channels = link(kind);
  const sender = new FileTransfer(channels.sender, key);
  const errors: string[] = [];
  const events: string[] = [];
  sender.onerror = (e) => errors.push(e.message);
  sender.onfilebegin = (r) => events.push(`begin ${r.name}`);
  sender.onprogress = (p) => events.push(`progress ${reportText(p)}`);
  sender.onfilefinished = (r) => events.push(`finished ${r.name}`);
  sender.serveFiles(files);
  const tell = async (message: ControlMessage | string) => {
    const plaintext =
      typeof message === "string" ? new TextEncoder().encode(message) : controlPacket(message);
    channels.receiver.send(await sealEnvelope(key, plaintext));
  };
  return { key, channels, sender, errors, events, tell };
}

describe("what the receiver tells the sender", () => {
  test.each([
    ["cancel", "User canceled"],
    ["Disk is full", "Disk is full"],
    ["", "Remote error"],
    [undefined, "Remote error"],
  ])("an error message %o is reported as %s", async (message, text) => {
    const s = await senderWithPeer("data channel", []);
    await s.tell(JSON.stringify({ type: "error", message }));
    await vi.waitFor(() => expect(s.errors).toEqual([text]));
  });

  test.each<Kind>(["data channel", "relay"])(
    "over a %s, a recipient who gives up stops the file under way and drops the requests behind it",
    async (kind) => {
      const s = await senderWithPeer(kind, [fileOf(1048576, "big.bin"), fileOf(5, "five.bin")]);
      // Hold the sender after the newFile packet (and, on the relay, one data packet).
      const [a] = s.channels.dataChannels ?? [];
      if (a) a.pretendQueued = QUEUED_BYTES_CEILING + 1;
      else relay.setBudget(SENDER_ID, 2);
      await s.tell({ type: "download", index: 0 });
      await s.tell({ type: "download", index: 1 });
      const held = kind === "relay" ? 2 : 1;
      await vi.waitFor(() => expect(s.channels.sentBySender()).toHaveLength(held));
      await s.tell({ type: "error", message: "cancel" });
      await vi.waitFor(() => expect(s.errors).toEqual(["User canceled"]));
      if (a) a.pretendQueued = 0;
      else relay.setBudget(SENDER_ID, 50);
      await new Promise((resolve) => setTimeout(resolve, kind === "relay" ? 700 : 50));
      let packets = await decode(s.key, s.channels.sentBySender());
      const names = (list: TransferPacket[]) =>
        list.map((p) =>
          p.type === TransferPacketType.newFile
            ? p.record.name
            : p.type === TransferPacketType.fileData
              ? p.index
              : "list",
        );
      expect(names(packets)).toEqual(kind === "relay" ? ["big.bin", 0] : ["big.bin"]);
      expect(s.errors).toEqual(["User canceled"]);

      // A request made afterwards is served afresh.
      await s.tell({ type: "download", index: 1 });
      await vi.waitFor(async () => {
        packets = await decode(s.key, s.channels.sentBySender());
        expect(names(packets).slice(-2)).toEqual(["five.bin", 0]);
      });
    },
  );

  test("a done report calls progress first, then finished, with the file begun last", async () => {
    const s = await senderWithPeer("data channel", [fileOf(5, "five.bin")]);
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(s.channels.sentBySender()).toHaveLength(2));
    await s.tell({ type: "progress", now: 5, max: 5, done: true });
    await vi.waitFor(() =>
      expect(s.events).toEqual(["begin five.bin", "progress 5 done", "finished five.bin"]),
    );
  });

  test("a done report that the relay's end follows at once is credited before the end is reported", async () => {
    const s = await senderWithPeer("relay", [fileOf(5, "five.bin")]);
    const [senderChannel] = s.channels.relayChannels!;
    s.sender.onerror = (e) => s.events.push(`error ${e.message}`);
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(s.events).toEqual(["begin five.bin"]));
    // The server's word that the recipient left comes right behind its last report, while
    // that report is still being decrypted.
    senderChannel.addEventListener("message", () => relay.setBudget(SENDER_ID, -1));
    await s.tell({ type: "progress", now: 5, max: 5, done: true });
    await vi.waitFor(() =>
      expect(s.events).toEqual([
        "begin five.bin",
        "progress 5 done",
        "finished five.bin",
        `error ${RELAY_PEER_LEFT}`,
      ]),
    );
  });

  test("a message that does not decrypt is reported and later ones are still served", async () => {
    const s = await senderWithPeer("data channel", []);
    s.channels.receiver.send(new Uint8Array(40));
    await s.tell("not json");
    await s.tell({ type: "list" });
    await vi.waitFor(() => expect(s.channels.sentBySender()).toHaveLength(1));
    expect(s.errors).toHaveLength(2);
  });

  test("an unknown message type is ignored", async () => {
    const s = await senderWithPeer("data channel", []);
    await s.tell(JSON.stringify({ type: "dance" }));
    await s.tell({ type: "list" });
    await vi.waitFor(() => expect(s.channels.sentBySender()).toHaveLength(1));
    expect(s.errors).toEqual([]);
  });
});

describe("when things go wrong", () => {
  // Runs `then` right after the channel has taken its `count`th message.
  function afterSends(channel: TestDataChannel, count: number, then: () => void) {
    const send = channel.send.bind(channel);
    channel.send = (data) => {
      send(data);
      if (channel.sent.length === count) then();
    };
  }

  test("a closed channel is reported once as Connection lost, and sending stops", async () => {
    const s = await senderWithPeer("data channel", [fileOf(3 * 1048576)]);
    const [a] = s.channels.dataChannels!;
    afterSends(a, 6, () => a.close());
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(s.errors).toEqual(["Connection lost"]));
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(s.errors).toEqual(["Connection lost"]);
    expect(a.sent).toHaveLength(6);
  });

  test("a channel that stops taking packets stops the file and reports it", async () => {
    const s = await senderWithPeer("data channel", [fileOf(3 * 1048576)]);
    const [a] = s.channels.dataChannels!;
    const warn = vi.mocked(console.warn);
    afterSends(a, 6, () => (a.readyState = "closing")); // no close event yet
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(s.errors).toEqual(["Connection lost"]));
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(a.sent).toHaveLength(6);
    const refusals = warn.mock.calls.filter((c) => String(c[0]).includes("Cannot send"));
    expect(refusals).toHaveLength(1);
  });

  test("a relay transfer stops once its relay session is closed", async () => {
    const s = await share("relay", [fileOf(1048576)]);
    await s.list;
    const [senderChannel] = s.channels.relayChannels!;
    relay.setBudget(SENDER_ID, 2); // the newFile packet and one data packet
    s.receiver.requestFile(0);
    await vi.waitFor(() => expect(relay.budgetOf(SENDER_ID)).toBe(0));
    const sent = s.channels.sentBySender().length;
    closeAllSessions(); // a new share, or a reset
    await vi.waitFor(() =>
      expect(s.senderErrors.map((e) => e.message)).toEqual(["Connection lost"]),
    );
    expect(senderChannel.closed).toBe(true);
    // Nothing of the file waits in the host to leave with the next budget.
    relay.setBudget(SENDER_ID, 10);
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(s.channels.sentBySender()).toHaveLength(sent);
    expect(relay.held(SENDER_ID)).toBe(0);
  });

  test("a block that cannot be read stops the file and is reported", async () => {
    const good = fileOf(2 * READ_BLOCK_SIZE, "vanishing.bin");
    const file = Object.assign(good.slice(0, good.size, good.type), {
      name: "vanishing.bin",
      slice(start?: number, end?: number) {
        if ((start ?? 0) >= READ_BLOCK_SIZE) {
          return {
            arrayBuffer: () => Promise.reject(new DOMException("gone", "NotReadableError")),
          };
        }
        return good.slice(start, end);
      },
    }) as unknown as OfferedFile;
    const s = await senderWithPeer("data channel", [file]);
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(s.errors).toEqual(["Could not read vanishing.bin"]));
    await new Promise((resolve) => setTimeout(resolve, 20));
    const packets = await decode(s.key, s.channels.sentBySender());
    // The first block's chunks all leave; nothing after it.
    expect(dataPackets(packets)).toEqual(
      Array.from({ length: READ_BLOCK_SIZE / CHUNK_SIZE }, (_, index) => ({
        index,
        length: CHUNK_SIZE,
      })),
    );
  });

  test("a data packet that cannot be encrypted stops the file and is reported", async () => {
    const s = await senderWithPeer("data channel", [fileOf(4 * CHUNK_SIZE, "sealed.bin")]);
    // The newFile packet, data packet 0, then data packet 1, whose sealing fails.
    const seal = s.sender.encryptData.bind(s.sender);
    let seals = 0;
    vi.spyOn(s.sender, "encryptData").mockImplementation((plaintext) =>
      ++seals === 3 ? Promise.reject(new Error("OperationError")) : seal(plaintext),
    );
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(s.errors).toEqual(["OperationError"]));
    await new Promise((resolve) => setTimeout(resolve, 20));
    const packets = await decode(s.key, s.channels.sentBySender());
    expect(dataPackets(packets)).toEqual([{ index: 0, length: CHUNK_SIZE }]);
  });

  test("a file that shrank after it was chosen is reported, not sent forever", async () => {
    const real = fileOf(100, "shrunk.bin");
    const file = Object.assign(real.slice(0, 50), { name: "shrunk.bin" });
    Object.defineProperty(file, "size", { value: 100 });
    const s = await senderWithPeer("relay", [file]);
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(s.errors).toEqual(["Could not read shrunk.bin"]));
  });

  // A channel that takes messages up to `limit` bytes, throwing as the platform does above it.
  function limitTo(channel: TestDataChannel, limit: number) {
    const send = channel.send.bind(channel);
    channel.send = (data) => {
      if (data.byteLength > limit) {
        throw new TypeError(`Message of ${data.byteLength} bytes exceeds the ${limit}-byte limit`);
      }
      send(data);
    };
  }

  test("a list piece too large for the open channel fails the share with its reason", async () => {
    const files = Array.from({ length: 300 }, (_, i) => new File(["x"], `${"😀".repeat(24)}${i}`));
    const s = await senderWithPeer("data channel", files);
    const [a] = s.channels.dataChannels!;
    limitTo(a, 65536);
    await s.tell({ type: "list" });
    await vi.waitFor(() => expect(s.errors.length).toBeGreaterThan(0));
    expect(s.errors[0]).toMatch(/^Message of \d+ bytes exceeds the 65536-byte limit$/);
    expect(s.errors).not.toContain("Connection lost");
  });

  test("a packet the open channel refuses stops its file and is reported with its reason", async () => {
    const s = await senderWithPeer("data channel", [fileOf(8 * CHUNK_SIZE, "big.bin")]);
    const [a] = s.channels.dataChannels!;
    afterSends(a, 3, () => limitTo(a, 100));
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(s.errors).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(s.errors[0]).toMatch(/exceeds the 100-byte limit/);
    // Nothing of the file leaves after the refused packet.
    expect(a.sent).toHaveLength(3);
  });

  test("the receiving end reports a message that does not decrypt and drops it", async () => {
    const s = await share("data channel", [fileOf(10)]);
    await s.list;
    s.channels.sender.send(new Uint8Array(27));
    await vi.waitFor(() => expect(s.receiverErrors).toHaveLength(1));
    s.receiver.requestFile(0);
    await s.finishedCount(1);
  });
});

describe("the receiving end", () => {
  test("chunks that arrive out of order are delivered in order, with one report", async () => {
    const key = await generateShareKey();
    const [a, b] = dataChannelPair();
    const receiver = new FileTransfer(b, key);
    const delivered: number[] = [];
    const progress: string[] = [];
    receiver.onfiledata = (chunk) => delivered.push(chunk[0]);
    receiver.onprogress = (p) => progress.push(reportText(p));
    receiver.onfilefinished = () => progress.push("finished");
    receiver.queryForFiles(() => {});
    const record = { relativePath: "x", name: "x", size: 3 * CHUNK_SIZE, type: "" };
    const send = async (plaintext: Bytes) => a.send(await sealEnvelope(key, plaintext));
    await send(newFilePacket(record));
    for (const index of [2, 0, 1]) {
      await send(fileDataPacket(new Uint8Array(CHUNK_SIZE).fill(index), index));
    }
    await vi.waitFor(() => expect(progress).toContain("finished"));
    expect(delivered).toEqual([0, 1, 2]);
    expect(progress).toEqual(["16384", "32768", "49152 done", "finished"]);
    await vi.waitFor(() => expect(b.sent).toHaveLength(2));
    expect(await decodeControl(key, b.sent)).toEqual([
      { type: "list" },
      { type: "progress", now: 49152, max: 49152, done: true },
    ]);
  });

  test("after a file is done the next one starts fresh", async () => {
    const s = await share("data channel", [fileOf(20000, "a.bin"), fileOf(10, "b.bin")]);
    await s.list;
    s.receiver.requestFile(0);
    await s.finishedCount(1);
    expect(s.receiver.currentFile?.chunkIndex).toBe(-1);
    expect(s.receiver.currentFile?.isFileInfoSet()).toBe(false);
    s.receiver.requestFile(1);
    await s.finishedCount(2);
    expect(s.receiverDone.map((r) => r.name)).toEqual(["a.bin", "b.bin"]);
  });
});

describe("pacing", () => {
  test("no slice is read while the data channel holds more than 5000000 bytes", async () => {
    const file = fileOf(3 * CHUNK_SIZE);
    const slice = vi.spyOn(file, "slice");
    const s = await senderWithPeer("data channel", [file]);
    const [a] = s.channels.dataChannels!;
    a.pretendQueued = QUEUED_BYTES_CEILING + 1;
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(a.sent).toHaveLength(1)); // the newFile packet
    await new Promise((resolve) => setTimeout(resolve, 40));
    expect(slice).not.toHaveBeenCalled();
    a.pretendQueued = QUEUED_BYTES_CEILING - a.bufferedAmount + a.pretendQueued;
    await vi.waitFor(() => expect(a.sent).toHaveLength(4));
    expect(slice).toHaveBeenCalled();
    const packets = await decode(s.key, a.sent);
    expect(dataPackets(packets).map((p) => p.index)).toEqual([0, 1, 2]);
  });

  test("a full data channel is waited on through its own event, without looking again", async () => {
    const s = await senderWithPeer("data channel", [fileOf(3 * CHUNK_SIZE)]);
    const [a] = s.channels.dataChannels!;
    a.pretendQueued = QUEUED_BYTES_CEILING + 1;
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(a.sent).toHaveLength(1)); // the newFile packet
    await new Promise((resolve) => setTimeout(resolve, 10));
    const reads = a.bufferedAmountReads;
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(a.bufferedAmountReads).toBe(reads);
    a.pretendQueued = 0; // the channel's bufferedamountlow
    await vi.waitFor(() => expect(a.sent).toHaveLength(4));
    expect(dataPackets(await decode(s.key, a.sent)).map((p) => p.index)).toEqual([0, 1, 2]);
  });

  test("a data channel that closes while full ends the wait for room", async () => {
    const s = await senderWithPeer("data channel", [fileOf(3 * CHUNK_SIZE)]);
    const [a] = s.channels.dataChannels!;
    a.pretendQueued = QUEUED_BYTES_CEILING + 1;
    await s.tell({ type: "download", index: 0 });
    await vi.waitFor(() => expect(a.sent).toHaveLength(1));
    a.close();
    await vi.waitFor(() => expect(s.errors).toEqual(["Connection lost"]));
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(a.sent).toHaveLength(1);
  });

  // In the app the host keeps the relay's budget and the page asks it; in a browser the page's
  // relay channel keeps it. Either way nothing goes beyond it, and nothing waits in the host.
  test.each(["the host", "the page"])(
    "a relay budget of 0 that %s keeps holds the sender until it is raised",
    async (keeper) => {
      if (keeper === "the page") await useSocketWithoutRelayBudgets();
      try {
        const file = fileOf(1048576);
        const s = await share("relay", [file]);
        await s.list;
        const [senderChannel] = s.channels.relayChannels!;
        expect(senderChannel.dataPacketBudget === undefined).toBe(keeper === "the host");
        relay.setBudget(SENDER_ID, 2); // the newFile packet and one data packet
        s.receiver.requestFile(0);
        await vi.waitFor(() => expect(relay.budgetOf(SENDER_ID)).toBe(0));
        await new Promise((resolve) => setTimeout(resolve, 700));
        let packets = await decode(s.key, s.channels.sentBySender());
        expect(dataPackets(packets)).toEqual([{ index: 0, length: 507904 }]);
        expect(s.finished).toEqual([]);
        expect(relay.held(SENDER_ID)).toBe(0);

        relay.setBudget(SENDER_ID, 10);
        await s.finishedCount(1);
        packets = await decode(s.key, s.channels.sentBySender());
        expect(dataPackets(packets)).toEqual([
          { index: 0, length: 507904 },
          { index: 1, length: 507904 },
          { index: 2, length: 32768 },
        ]);
        expect(relay.budgetOf(SENDER_ID)).toBe(8);
        if (keeper === "the page") expect(senderChannel.dataPacketBudget).toBe(8);
        expect(await digest(s.delivered(file.name))).toBe(await digest(file));
      } finally {
        await useHostSignallingSocket();
      }
    },
  );

  // To a recipient that can come back, the stall is a lost connection: the share waits for it.
  test.each([
    { recipient: "that cannot come back", resume: undefined, fails: true },
    { recipient: "that can come back", resume: "token-of-the-recipient", fails: false },
  ])(
    "a relay budget that stops coming ends the file after the wait, to a recipient $recipient",
    async ({ resume, fails }) => {
      const file = fileOf(1048576);
      const s = await share("relay", [file], resume);
      await s.list;
      s.sender.relayBudgetWaitMs = 1200;
      relay.setBudget(SENDER_ID, 2); // the newFile packet and one data packet
      s.receiver.requestFile(0);
      await vi.waitFor(() => expect(relay.budgetOf(SENDER_ID)).toBe(0));
      const waitStarted = Date.now();
      const ended = () => ({ errors: s.senderErrors.map((e) => e.message), dropped: s.dropped });
      const stalled = relayStalledText(1200);
      await vi.waitFor(
        () =>
          expect(ended()).toEqual(
            fails ? { errors: [stalled], dropped: [] } : { errors: [], dropped: [stalled] },
          ),
        { timeout: 5000 },
      );
      expect(Date.now() - waitStarted).toBeGreaterThanOrEqual(1000);
      const packets = await decode(s.key, s.channels.sentBySender());
      expect(dataPackets(packets)).toEqual([{ index: 0, length: 507904 }]);
      expect(s.finished).toEqual([]);
    },
  );
});
