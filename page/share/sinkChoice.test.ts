import { describe, expect, test } from "vitest";
import { MEMORY_CEILING } from "./memoryDownload";
import { fitProblem, sinkKinds, type StorageCapabilities } from "./sinkChoice";

const none: StorageCapabilities = {
  pickFolder: false,
  streamDownload: false,
  writable: false,
  syncHandle: false,
};

describe("the way a browser saves a share", () => {
  test.each([
    ["desktop Chromium", { pickFolder: true, streamDownload: true, writable: true }, "folder"],
    [
      "Firefox or Chromium without folder access",
      { streamDownload: true, writable: true },
      "stream",
    ],
    ["a page served over plain http", { writable: true, syncHandle: true }, "staged"],
    ["WebKit before createWritable", { syncHandle: true }, "staged-sync"],
    ["a browser with no storage at all", {}, "memory"],
  ] as const)("%s: %s", (_, can, best) => {
    const kinds = sinkKinds({ ...none, ...can });
    expect(kinds[0]).toBe(best);
    expect(kinds[kinds.length - 1]).toBe("memory");
  });

  test("falls back in order of preference", () => {
    expect(
      sinkKinds({ pickFolder: true, streamDownload: true, writable: true, syncHandle: true }),
    ).toEqual(["folder", "stream", "staged", "staged-sync", "memory"]);
  });
});

describe("a share that does not fit", () => {
  const MiB = 1024 * 1024;
  test.each([
    ["memory", MEMORY_CEILING, undefined, undefined],
    ["memory", MEMORY_CEILING + 1, undefined, /is 268 MB\. .*hold them in memory.*268 MB/],
    ["staged", 10 * MiB, { quota: 20 * MiB, usage: 10 * MiB }, undefined],
    ["staged", 10 * MiB + 1, { quota: 20 * MiB, usage: 10 * MiB }, /is 10 MB, .*only 10 MB more/],
    ["staged-sync", 1, { quota: 5 * MiB, usage: 6 * MiB }, /only 0 B more/],
    ["staged", 10 ** 12, undefined, undefined],
    ["stream", 4 * 1024 * MiB, { quota: 1, usage: 1 }, undefined],
    ["folder", 4 * 1024 * MiB, { quota: 1, usage: 1 }, undefined],
  ] as const)("%s, %d bytes, %j: %s", (kind, needed, estimate, problem) => {
    const text = fitProblem(kind, needed, estimate);
    if (problem === undefined) expect(text).toBeUndefined();
    else expect(text).toMatch(problem);
  });
});
