import { describe, expect, test } from "vitest";
import { fromUtf8 } from "./bytes";
import { FileListCollector } from "./fileListCollector";
import {
  fileDataPacket,
  fileListPacket,
  fileListPayloads,
  fileInfoOf,
  LIST_PIECE_LENGTH,
  newFilePacket,
  parseTransferPacket,
  TransferPacketType,
  type FileInfo,
  type FileListPiece,
} from "./packets";

const record = (name: string, size = 1): FileInfo => ({
  relativePath: name,
  name,
  size,
  type: "text/plain",
});

describe("data packets", () => {
  test("index 1 with an empty chunk is exactly the 9 header bytes", () => {
    expect([...fileDataPacket(new Uint8Array(0), 1)]).toEqual([1, 0, 0, 0, 0, 0, 0, 0, 1]);
  });

  test.each([0, 1, 255, 2 ** 32 - 1, 2 ** 32, 2 ** 40 + 5, Number.MAX_SAFE_INTEGER])(
    "index %d reads back with its chunk",
    (index) => {
      const chunk = Uint8Array.from([9, 8, 7]);
      const parsed = parseTransferPacket(fileDataPacket(chunk, index));
      expect(parsed).toEqual({ type: TransferPacketType.fileData, index, chunk });
    },
  );

  test("the index is big-endian across all eight bytes", () => {
    expect([...fileDataPacket(new Uint8Array(0), 2 ** 32 + 258).subarray(1)]).toEqual([
      0, 0, 0, 1, 0, 0, 1, 2,
    ]);
  });
});

describe("file records", () => {
  test("a newFile packet carries the record's members in order", () => {
    const packet = newFilePacket({ size: 3, type: "", name: "a.txt", relativePath: "d/a.txt" });
    expect(packet[0]).toBe(0);
    expect(fromUtf8(packet.subarray(1))).toBe(
      '{"relativePath":"d/a.txt","name":"a.txt","size":3,"type":""}',
    );
  });

  test.each([
    ["a picked file", {}, "notes.txt"],
    [
      "a file from a folder chooser",
      { webkitRelativePath: "docs/sub/notes.txt" },
      "docs/sub/notes.txt",
    ],
    ["a file from a dropped folder", { relativePath: "drop/notes.txt" }, "drop/notes.txt"],
  ])("the relative path of %s", (_case, extra, expected) => {
    const file = Object.assign(
      new Blob(["abc"], { type: "text/plain" }),
      { name: "notes.txt" },
      extra,
    );
    expect(fileInfoOf(file)).toEqual({
      relativePath: expected,
      name: "notes.txt",
      size: 3,
      type: "text/plain",
    });
  });

  test("a name outside ASCII travels as UTF-8 in the JSON text", () => {
    const packet = newFilePacket(record("Grüße 日本.txt"));
    const text = new TextDecoder().decode(packet.subarray(1));
    expect(text).toContain("Grüße 日本.txt");
    expect(packet.byteLength).toBe(1 + new TextEncoder().encode(text).byteLength);
    expect(parseTransferPacket(packet)).toEqual({
      type: TransferPacketType.newFile,
      record: record("Grüße 日本.txt"),
    });
  });
});

describe("file lists", () => {
  test("an empty list goes whole as the text []", () => {
    expect(fileListPayloads(JSON.stringify([]))).toEqual(["[]"]);
    const packet = fileListPacket("[]");
    expect([...packet]).toEqual([2, 0x5b, 0x5d]);
    expect(parseTransferPacket(packet)).toEqual({ type: TransferPacketType.fileList, payload: [] });
  });

  test("a text of exactly 60000 code units goes whole", () => {
    const text = "x".repeat(LIST_PIECE_LENGTH);
    expect(fileListPayloads(text)).toEqual([text]);
  });

  test("a text of 60001 code units goes as two pieces, the second holding one", () => {
    const text = "x".repeat(LIST_PIECE_LENGTH) + "y";
    const pieces = fileListPayloads(text).map((p) => JSON.parse(p) as FileListPiece);
    expect(pieces).toEqual([
      { chunk: "x".repeat(LIST_PIECE_LENGTH), index: 0, total: 2 },
      { chunk: "y", index: 1, total: 2 },
    ]);
    expect(fileListPayloads(text)[1]).toBe('{"chunk":"y","index":1,"total":2}');
  });

  test("the limit counts code units, not UTF-8 bytes", () => {
    const text = "é".repeat(LIST_PIECE_LENGTH); // 120000 UTF-8 bytes
    expect(fileListPayloads(text)).toHaveLength(1);
  });

  test("a cut inside a surrogate pair still joins back to the list", () => {
    const lead = '[{"relativePath":"'.length;
    const name = "a".repeat(LIST_PIECE_LENGTH - 1 - lead) + "😀".repeat(10);
    const list = [record(name)];
    const text = JSON.stringify(list);
    // The cut at 60000 falls between the two halves of an emoji.
    expect(text.charCodeAt(LIST_PIECE_LENGTH - 1)).toBeGreaterThanOrEqual(0xd800);
    expect(text.charCodeAt(LIST_PIECE_LENGTH - 1)).toBeLessThan(0xdc00);
    const payloads = fileListPayloads(text);
    expect(payloads[0]).toMatch(/\\ud83d","index":0/);
    const collector = new FileListCollector();
    const results = payloads.map((payload) => {
      const packet = parseTransferPacket(fileListPacket(payload));
      if (packet?.type !== TransferPacketType.fileList) throw new Error("not a list packet");
      return collector.add(packet.payload);
    });
    expect(results.at(-1)).toEqual(list);
  });

  test("pieces arriving in any order are put together by index", () => {
    const list = Array.from({ length: 3000 }, (_, i) => record(`file-${i}-${"n".repeat(40)}`, i));
    const payloads = fileListPayloads(JSON.stringify(list)).map((p) => JSON.parse(p));
    expect(payloads.length).toBeGreaterThanOrEqual(3);
    const collector = new FileListCollector();
    const shuffled = [...payloads].reverse();
    const results = shuffled.map((piece) => collector.add(piece));
    expect(results.slice(0, -1).every((r) => r === undefined)).toBe(true);
    expect(results.at(-1)).toEqual(list);
  });
});

describe("reading packets", () => {
  test.each([[4], [-1], [99]])("type byte %d is ignored", (type) => {
    expect(parseTransferPacket(Uint8Array.of(type & 0xff, 1, 2))).toBeUndefined();
  });

  test("an empty plaintext is ignored", () => {
    expect(parseTransferPacket(new Uint8Array(0))).toBeUndefined();
  });

  test("a newFile packet with broken JSON fails", () => {
    expect(() => parseTransferPacket(Uint8Array.of(0, 0x7b))).toThrow();
  });
});
