import { describe, expect, test } from "vitest";
import { formatSize } from "./formatSize";

describe("formatSize", () => {
  test.each([
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.3 KB"],
    [1536, "1.5 KB"],
    [10239, "10.0 KB"],
    [10240, "10 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [1024 ** 4, "1.0 TB"],
    [2048 * 1024 ** 4, "2048 TB"],
    [undefined, ""],
    [null, ""],
    [Number.NaN, ""],
  ])("%s bytes reads %j", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});
