import { describe, expect, test } from "vitest";
import { formatTimeLeft, rateView, startEstimate, updateEstimate, type RateEstimate } from "./rate";
import { rateText } from "./rateText";

const MB = 1024 * 1024;

/** Feeds [ms, bytes] reports from a start at 0 ms and 0 bytes. */
function fed(reports: [number, number][]): RateEstimate {
  return reports.reduce((e, [now, bytes]) => updateEstimate(e, now, bytes), startEstimate(0, 0));
}

describe("the smoothed rate", () => {
  test.each<[string, [number, number][], number | undefined]>([
    [
      "a steady 1 MB/s reads 1 MB/s",
      [
        [500, MB / 2],
        [1000, MB],
        [1500, 1.5 * MB],
      ],
      MB,
    ],
    [
      "reports closer than 200 ms fold into the next",
      [
        [100, 10],
        [150, 20],
      ],
      undefined,
    ],
    ["the first interval sets the rate", [[400, 400000]], 1000000],
  ])("%s", (_, reports, rate) => {
    const estimate = fed(reports);
    if (rate === undefined) expect(estimate.rate).toBeUndefined();
    else expect(estimate.rate).toBeCloseTo(rate, 0);
  });

  test("one stalled second moves the rate part of the way, not to zero", () => {
    const steady = fed([
      [500, MB / 2],
      [1000, MB],
      [1500, 1.5 * MB],
      [2000, 2 * MB],
    ]);
    const stalled = updateEstimate(steady, 3000, 2 * MB);
    // e^(-1/2) of the old rate is kept: about 0.61 MB/s.
    expect(stalled.rate! / MB).toBeCloseTo(Math.exp(-0.5), 3);
  });

  test("a count that goes back starts a new estimate", () => {
    const estimate = updateEstimate(fed([[1000, MB]]), 1500, 10);
    expect(estimate).toEqual(startEstimate(1500, 10));
  });
});

describe("what is shown", () => {
  test.each<[string, [number, number][], number, string | undefined]>([
    ["nothing before a second has passed", [[500, MB]], 4 * MB, undefined],
    ["nothing before some bytes have moved", [[1200, 1000]], 4 * MB, undefined],
    [
      "rate and time left after a second",
      [
        [500, MB / 2],
        [1000, MB],
      ],
      4 * MB,
      "1048576 B/s, 3 s",
    ],
    [
      "a stall lengthens the time left",
      [
        [1000, MB],
        [3000, MB],
      ],
      2 * MB,
      "385750 B/s, 3 s",
    ],
  ])("%s", (_, reports, total, shown) => {
    const view = rateView(fed(reports), total);
    if (shown === undefined) expect(view).toBeUndefined();
    else expect(`${Math.round(view!.bytesPerSecond)} B/s, ${view!.secondsLeft} s`).toBe(shown);
  });

  test("a rate of zero leaves the time left unknown", () => {
    const view = rateView({ startedAt: 0, lastAt: 2000, lastBytes: MB, rate: 0 }, 2 * MB);
    expect(view).toEqual({ bytesPerSecond: 0, secondsLeft: undefined });
  });
});

test.each<[number | undefined, string]>([
  [undefined, ""],
  [Infinity, ""],
  [0, "1 s left"],
  [44.4, "44 s left"],
  [59, "59 s left"],
  [60, "1 min left"],
  [150, "3 min left"],
  [3570, "1 h left"],
  [3900, "1 h 5 min left"],
])("%s seconds read as %j", (seconds, text) => {
  expect(formatTimeLeft(seconds)).toBe(text);
});

test.each<[string, RateEstimate, number, string]>([
  [
    "nothing while the estimate is young",
    { startedAt: 0, lastAt: 500, lastBytes: MB, rate: MB },
    4 * MB,
    "",
  ],
  [
    "rate and time left",
    { startedAt: 0, lastAt: 2000, lastBytes: MB, rate: 1.25 * MB },
    4 * MB,
    "1.3 MB/s, 3 s left",
  ],
  [
    "the rate alone while it is zero",
    { startedAt: 0, lastAt: 9000, lastBytes: MB, rate: 0 },
    4 * MB,
    "0 B/s",
  ],
])("the rate line: %s", (_, estimate, total, text) => {
  expect(rateText(estimate, total)).toBe(text);
});
