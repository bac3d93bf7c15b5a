import { describe, expect, test } from "vitest";
import { FileListCollector } from "./fileListCollector";

describe("a long list from a sender that breaks the rules", () => {
  const piece = (index: number, total: number, chunk = "x") => ({ chunk, index, total });

  test.each<[string, unknown[], RegExp]>([
    ["a huge number of pieces", [piece(0, 1e9)], /more than 280 pieces/],
    ["a piece index past the total", [piece(3, 3)], /impossible index/],
    ["a negative piece index", [piece(-1, 3)], /impossible index/],
    ["a fractional total", [piece(0, 2.5)], /impossible number of pieces/],
    ["pieces that disagree on the total", [piece(0, 3), piece(1, 4)], /disagree/],
    ["two different texts for one piece", [piece(0, 2, "a"), piece(0, 2, "b")], /two different/],
    ["a piece longer than 60000", [piece(0, 2, "x".repeat(60001))], /not a piece of text/],
    ["a piece without text", [{ index: 0, total: 2 }], /not a piece of text/],
    ["neither a list nor a piece", [7], /neither a list nor a piece/],
    ["pieces that join into no JSON", [piece(0, 2, "[{"), piece(1, 2, "")], /does not parse/],
    [
      "a whole list with an impossible size",
      [[{ relativePath: "a", name: "a", size: -5, type: "" }]],
      /impossible size \(-5\)/,
    ],
    [
      "pieces that join into a record without a name",
      [piece(0, 2, '[{"size"'), piece(1, 2, ":1}]")],
      /without its name/,
    ],
  ])("%s is refused", (_, payloads, message) => {
    const collector = new FileListCollector();
    const results = payloads.map((payload) => collector.add(payload));
    const refused = results.at(-1);
    expect(refused).toBeInstanceOf(Error);
    expect((refused as Error).message).toMatch(message);
    expect(results.slice(0, -1).every((r) => r === undefined)).toBe(true);
  });

  test("a piece that comes twice with the same text is taken once", () => {
    const list = [{ relativePath: "a", name: "a", size: 1, type: "" }];
    const text = JSON.stringify(list);
    const collector = new FileListCollector();
    expect(collector.add(piece(0, 2, text.slice(0, 5)))).toBeUndefined();
    expect(collector.add(piece(0, 2, text.slice(0, 5)))).toBeUndefined();
    expect(collector.add(piece(1, 2, text.slice(5)))).toEqual(list);
  });
});
