import { describe, expect, test } from "vitest";
import { NO_PROGRESS, fileCount, percentage, progressOfReport } from "./progress";

describe("overall progress", () => {
  test("150 bytes of the second file after the first is done reads 250 of 400, 63%", () => {
    const progress = progressOfReport([100, 300], 1, 150);
    expect(progress).toEqual({ current: 250, total: 400, fileIndex: 1 });
    expect(percentage(progress)).toBe(63);
  });

  test("before any report the percentage is 0", () => {
    expect(percentage(NO_PROGRESS)).toBe(0);
  });

  test("a share of empty files stays at 0%", () => {
    const progress = progressOfReport([0, 0], 1, 0);
    expect(progress.total).toBe(0);
    expect(percentage(progress)).toBe(0);
  });

  test.each([
    [0, 400, 0],
    [2, 400, 1],
    [1, 400, 0],
    [399, 400, 100],
    [400, 400, 100],
  ])("%i of %i bytes is %i%%", (current, total, percent) => {
    expect(percentage({ current, total, fileIndex: 0 })).toBe(percent);
  });
});

describe("file count", () => {
  test.each([
    [1, "1 file"],
    [2, "2 files"],
    [3, "3 files"],
  ])("%i reads %j", (count, text) => {
    expect(fileCount(count)).toBe(text);
  });
});
