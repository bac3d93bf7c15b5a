import { describe, expect, test } from "vitest";
import { formatSize } from "./formatSize";

describe("formatSize", () => {
  test.each([
    [0, "0 B"],
    [1, "1 B"],
    [999, "999 B"],
    [1000, "1.0 kB"],
    [1250, "1.3 kB"],
    [1500, "1.5 kB"],
    [9949, "9.9 kB"],
    [9999, "10.0 kB"],
    [10000, "10 kB"],
    [999499, "999 kB"],
    [1000000, "1.0 MB"],
    // A gigabyte reads as the file manager says, not "954 MB".
    [1e9, "1.0 GB"],
    [5 * 1024 ** 3, "5.4 GB"],
    [1e12, "1.0 TB"],
    [2048e12, "2048 TB"],
    [undefined, ""],
    [null, ""],
    [Number.NaN, ""],
  ])("%s bytes reads %j", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});
