import { describe, expect, test } from "vitest";
import { fromUtf8 } from "./bytes";
import { controlPacket, parseControlText, remoteErrorText } from "./control";

describe("control messages", () => {
  test.each([
    [{ type: "list" } as const, '{"type":"list"}'],
    [{ type: "download", index: 2 } as const, '{"type":"download","index":2}'],
    [
      { type: "progress", done: true, max: 5, now: 5 } as const,
      '{"type":"progress","now":5,"max":5,"done":true}',
    ],
    [{ type: "error", message: "cancel" } as const, '{"type":"error","message":"cancel"}'],
  ])("%o is written as %s with no type byte", (message, text) => {
    expect(fromUtf8(controlPacket(message))).toBe(text);
  });

  test.each([
    ["cancel", "User canceled"],
    ["disk full", "disk full"],
    ["", "Remote error"],
    [undefined, "Remote error"],
    [42, "Remote error"],
  ])("a recipient's error %o is reported as %s", (message, text) => {
    expect(remoteErrorText(message)).toBe(text);
  });

  test("text that is not JSON fails; JSON without an object has no type", () => {
    expect(() => parseControlText("{oops")).toThrow();
    expect(parseControlText("null").type).toBeUndefined();
  });
});
