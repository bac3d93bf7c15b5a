// The receiving end against a sender that breaks the rules: the test seals the sender's
// packets itself with the share's key and sends them over an in-memory data channel.
import { beforeEach, describe, expect, test, vi } from "vitest";
import { fromUtf8, utf8, type Bytes } from "./bytes";
import { newFilePacket, fileDataPacket, resumesPacket, type FileInfo } from "./packets";
import { openEnvelope, sealEnvelope } from "./envelope";
import { FileTransfer } from "./fileTransfer";
import { MAX_HELD_BYTES, SenderRefusedError } from "./receiveLimits";
import { SeenIvs } from "./seenIvs";
import { CHUNK_SIZE } from "./sizes";
import { generateShareKey } from "./shareKey";
import { dataChannelPair } from "./testing/channels";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  return () => vi.restoreAllMocks();
});

const record = (size: number, name = "f.bin"): FileInfo => ({
  relativePath: name,
  name,
  size,
  type: "",
});

async function receivingEnd() {
  const key = await generateShareKey();
  const [senderEnd, receiverEnd] = dataChannelPair();
  const transfer = new FileTransfer(receiverEnd, key);
  const delivered: { name: string; bytes: number }[] = [];
  const finished: FileInfo[] = [];
  const errors: Error[] = [];
  transfer.onfiledata = (chunk, r) => delivered.push({ name: r.name, bytes: chunk.byteLength });
  transfer.onprogress = () => {};
  transfer.onfilefinished = (r) => finished.push(r);
  transfer.onerror = (error) => errors.push(error);
  transfer.queryForFiles(() => {});
  // Sent in order, each sealed under its own IV: what a sender's channel would carry.
  let sending = Promise.resolve();
  const sendSealed = (plaintext: Bytes): Promise<Bytes> => {
    const sealed = sealEnvelope(key, plaintext);
    sending = sending.then(async () => senderEnd.send(await sealed));
    return sealed;
  };
  // An envelope sent before, in its turn after what is being sealed: a replay.
  const resend = (envelope: Bytes): void => {
    sending = sending.then(() => senderEnd.send(envelope));
  };
  // A failure to seal or send surfaces from sent(), so the envelope itself may be dropped.
  const send = (plaintext: Bytes): void => void sendSealed(plaintext);
  // Everything sent so far is on the channel, and has had time to be handled.
  const sent = async () => {
    await sending;
    await new Promise((resolve) => setTimeout(resolve, 100));
  };
  const controls = async () =>
    Promise.all(
      receiverEnd.sent.map(async (e) => JSON.parse(fromUtf8(await openEnvelope(key, e)))),
    );
  const bytesDelivered = () => delivered.reduce((sum, d) => sum + d.bytes, 0);
  return {
    transfer,
    senderEnd,
    send,
    sendSealed,
    resend,
    sent,
    delivered,
    bytesDelivered,
    finished,
    errors,
    controls,
  };
}

const chunk = (length: number, fill = 7) => new Uint8Array(length).fill(fill);

describe("a sender that breaks the rules is refused", () => {
  test.each<[string, (send: (p: Bytes) => void) => void, number, RegExp]>([
    [
      "a file declared as 10 bytes that sends 4 MiB",
      (send) => {
        send(newFilePacket(record(10)));
        for (let i = 0; i < 256; i++) send(fileDataPacket(chunk(16384), i));
      },
      0,
      /more than the 10 bytes it declared/,
    ],
    [
      "a last chunk that runs past the declared size",
      (send) => {
        send(newFilePacket(record(16390)));
        send(fileDataPacket(chunk(16384), 0));
        send(fileDataPacket(chunk(16384), 1));
      },
      16384,
      /more than the 16390 bytes/,
    ],
    [
      "chunks that skip index 0",
      (send) => {
        send(newFilePacket(record(1 << 30)));
        for (let i = 1; i <= 200; i++) send(fileDataPacket(chunk(16384), i));
      },
      0,
      /chunk 65 while chunk 0 was due/,
    ],
    [
      "relay-sized chunks held out of order past the bound",
      (send) => {
        send(newFilePacket(record(1 << 30)));
        for (let i = 1; i <= 20; i++) send(fileDataPacket(chunk(507904), i));
      },
      0,
      /out of order/,
    ],
    [
      "chunk index 2^64 - 1",
      (send) => {
        send(newFilePacket(record(100)));
        const packet = fileDataPacket(chunk(1), 0);
        packet.fill(0xff, 1, 9);
        send(packet);
      },
      0,
      /chunk 18446744073709552000/,
    ],
    [
      "an index past what the size allows",
      (send) => {
        send(newFilePacket(record(2 * 16384)));
        send(fileDataPacket(chunk(0), 2));
      },
      0,
      /chunk 2, past the end of a file of 32768 bytes/,
    ],
    ["a size of -5", (send) => send(newFilePacket(record(-5))), 0, /impossible size \(-5\)/],
    ["a size of 2^53", (send) => send(newFilePacket(record(2 ** 53))), 0, /impossible size/],
    [
      "a size that is not a whole number",
      (send) => send(newFilePacket(record(10.5))),
      0,
      /impossible size \(10.5\)/,
    ],
    [
      "a record without a name",
      (send) => send(Uint8Array.of(0, ...utf8(JSON.stringify({ size: 1 })))),
      0,
      /without its name/,
    ],
    [
      "chunks held before the record that are more than its size",
      (send) => {
        send(fileDataPacket(chunk(100), 1));
        send(newFilePacket(record(50)));
      },
      0,
      /more than the 50 bytes/,
    ],
    [
      "a new file before the last one was whole",
      (send) => {
        send(newFilePacket(record(20, "a")));
        send(fileDataPacket(chunk(10), 0));
        send(newFilePacket(record(20, "b")));
        send(fileDataPacket(chunk(10), 0));
      },
      10,
      /a new file before the last was whole/,
    ],
  ])("%s", async (_, misbehave, deliveredBytes, message) => {
    const end = await receivingEnd();
    misbehave(end.send);
    await end.sent();
    await vi.waitFor(() => expect(end.errors).not.toEqual([]), { timeout: 10000 });
    await end.sent();
    expect(end.errors).toHaveLength(1);
    expect(end.errors[0]).toBeInstanceOf(SenderRefusedError);
    expect(end.errors[0].message).toMatch(message);
    expect(end.bytesDelivered()).toBe(deliveredBytes);
    expect(end.finished).toEqual([]);
    // The sender is told why, and nothing it sends afterwards is taken.
    const told = { type: "error", message: end.errors[0].message };
    await vi.waitFor(async () => expect((await end.controls()).at(-1)).toEqual(told));
    end.send(newFilePacket(record(1, "later")));
    end.send(fileDataPacket(chunk(1), 0));
    await end.sent();
    expect(end.bytesDelivered()).toBe(deliveredBytes);
    expect(end.errors).toHaveLength(1);
  });

  test("a sealed chunk of one file replayed inside the next is refused", async () => {
    const end = await receivingEnd();
    end.send(newFilePacket(record(5, "a")));
    const sealed = await end.sendSealed(fileDataPacket(chunk(5, 0xaa), 0));
    await end.sent();
    expect(end.finished.map((f) => f.name)).toEqual(["a"]);
    end.send(newFilePacket(record(5, "b")));
    await end.sent();
    // The relay hands the earlier envelope on again, unchanged.
    end.senderEnd.send(sealed);
    await end.sent();
    expect(end.errors.map((e) => e.message)).toEqual([
      "The sender sent a message that it had sent before.",
    ]);
    expect(end.delivered).toEqual([{ name: "a", bytes: 5 }]);
    expect(end.finished.map((f) => f.name)).toEqual(["a"]);
  });

  test("held chunks stay within the bound while waiting for index 0", async () => {
    const end = await receivingEnd();
    end.send(newFilePacket(record(1 << 30)));
    // 15 relay-sized chunks fit the bound; with index 0 they are all delivered.
    for (let i = 1; i <= 15; i++) end.send(fileDataPacket(chunk(507904), i));
    await end.sent();
    expect(15 * 507904).toBeLessThanOrEqual(MAX_HELD_BYTES);
    expect(end.errors).toEqual([]);
    end.send(fileDataPacket(chunk(16384), 0));
    await vi.waitFor(() => expect(end.bytesDelivered()).toBe(16384 + 15 * 507904), {
      timeout: 10000,
    });
    expect(end.errors).toEqual([]);
  });
});

describe("several packets opened at once", () => {
  // Web Crypto's opens finish in reverse order: the last packet's first. All of them are
  // in flight together before any finishes.
  async function releaseReversed(held: (() => void)[]) {
    for (const release of held.reverse()) {
      release();
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  }

  function reversedOpens(count: number) {
    const decrypt = crypto.subtle.decrypt.bind(crypto.subtle);
    const held: (() => void)[] = [];
    let inFlight = 0;
    let most = 0;
    const spy = vi.spyOn(crypto.subtle, "decrypt").mockImplementation(async (...args) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      const opened = await decrypt(...args);
      if (held.length < count) {
        await new Promise<void>((release) => {
          held.push(release);
          if (held.length === count) void releaseReversed(held);
        });
      }
      inFlight -= 1;
      return opened;
    });
    return { mostInFlight: () => most, restore: () => spy.mockRestore() };
  }

  test("are delivered in the order they came, and a replay among them is refused", async () => {
    const end = await receivingEnd();
    const opens = reversedOpens(5);
    end.send(newFilePacket(record(4 * CHUNK_SIZE, "ordered")));
    const first = await end.sendSealed(fileDataPacket(chunk(CHUNK_SIZE, 1), 0));
    end.send(fileDataPacket(chunk(CHUNK_SIZE, 2), 1));
    end.send(fileDataPacket(chunk(CHUNK_SIZE, 3), 2));
    // The first chunk's envelope again, while the packets before it are still being opened.
    end.resend(first);
    await end.sent();
    opens.restore();
    expect(opens.mostInFlight()).toBe(5);
    expect(end.bytesDelivered()).toBe(3 * CHUNK_SIZE);
    expect(end.errors.map((e) => e.message)).toEqual([
      "The sender sent a message that it had sent before.",
    ]);
    expect(end.finished).toEqual([]);
  });

  test("hand the sink the bytes of each chunk in order", async () => {
    const key = await generateShareKey();
    const [senderEnd, receiverEnd] = dataChannelPair();
    const transfer = new FileTransfer(receiverEnd, key);
    const firstBytes: number[] = [];
    transfer.onfiledata = (piece) => firstBytes.push(piece[0], piece[piece.length - 1]);
    transfer.onprogress = () => {};
    const whole = new Promise((resolve) => (transfer.onfilefinished = resolve));
    transfer.queryForFiles(() => {});
    const opens = reversedOpens(4);
    const packets = [
      newFilePacket(record(2 * CHUNK_SIZE + 1, "three")),
      fileDataPacket(chunk(CHUNK_SIZE, 1), 0),
      fileDataPacket(chunk(CHUNK_SIZE, 2), 1),
      fileDataPacket(chunk(1, 3), 2),
    ];
    for (const sealed of await Promise.all(packets.map((p) => sealEnvelope(key, p)))) {
      senderEnd.send(sealed);
    }
    await whole;
    opens.restore();
    expect(opens.mostInFlight()).toBe(4);
    expect(firstBytes).toEqual([1, 1, 2, 2, 3, 3]);
  });
});

describe("a resumed file", () => {
  // Two connections of one share: the second's receiving end shares the first's seen IVs.
  async function twoConnections() {
    const key = await generateShareKey();
    const seen = new SeenIvs();
    const ends = [0, 1].map(() => {
      const [senderEnd, receiverEnd] = dataChannelPair();
      const transfer = new FileTransfer(receiverEnd, key, undefined, seen);
      const delivered: number[] = [];
      const starts: number[] = [];
      const errors: string[] = [];
      transfer.onfiledata = (data) => delivered.push(data.byteLength);
      transfer.onfilestart = (_r, start) => starts.push(start);
      transfer.onprogress = () => {};
      transfer.onfilefinished = () => {};
      transfer.onerror = (error) => errors.push(error.message);
      transfer.queryForFiles(() => {}, "token");
      return { transfer, senderEnd, delivered, starts, errors };
    });
    const settled = () => new Promise((resolve) => setTimeout(resolve, 100));
    return { key, ends, settled };
  }

  test("starts where the sender says, at the index of its first packet, and refuses a start it did not ask for", async () => {
    const { key, ends, settled } = await twoConnections();
    const [, second] = ends;
    const file = record(5 * CHUNK_SIZE);
    second.senderEnd.send(await sealEnvelope(key, resumesPacket()));
    await settled();
    second.transfer.requestFile(0, 3 * CHUNK_SIZE + 100);
    second.senderEnd.send(await sealEnvelope(key, newFilePacket(file, 3 * CHUNK_SIZE)));
    second.senderEnd.send(await sealEnvelope(key, fileDataPacket(chunk(CHUNK_SIZE), 3)));
    second.senderEnd.send(await sealEnvelope(key, fileDataPacket(chunk(CHUNK_SIZE), 4)));
    await settled();
    expect([second.starts, second.delivered, second.errors]).toEqual([
      [3 * CHUNK_SIZE],
      [CHUNK_SIZE, CHUNK_SIZE],
      [],
    ]);

    // A start past what was asked for is refused.
    const [first] = ends;
    first.senderEnd.send(await sealEnvelope(key, resumesPacket()));
    await settled();
    first.transfer.requestFile(0, CHUNK_SIZE);
    first.senderEnd.send(await sealEnvelope(key, newFilePacket(file, 2 * CHUNK_SIZE)));
    await settled();
    expect(first.errors).toEqual([
      "The sender sent a file starting at 32768, which was not asked for.",
    ]);
  });

  test("a message of the share's first connection sent again on its second is refused as a replay", async () => {
    const { key, ends, settled } = await twoConnections();
    const [first, second] = ends;
    const envelope = await sealEnvelope(key, newFilePacket(record(10)));
    first.senderEnd.send(envelope);
    await settled();
    expect(first.errors).toEqual([]);
    second.senderEnd.send(envelope);
    await settled();
    expect(second.errors).toEqual(["The sender sent a message that it had sent before."]);
  });
});
