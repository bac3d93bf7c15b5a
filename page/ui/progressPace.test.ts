import { afterEach, beforeEach, expect, test, vi } from "vitest";
import type { Progress } from "./progress";
import { progressPace } from "./progressPace";

const at = (current: number): Progress => ({ current, total: 100, fileIndex: 0 });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
});
afterEach(() => {
  vi.useRealTimers();
});

function paced() {
  const shown: number[] = [];
  const pace = progressPace((p) => shown.push(p.current), 250);
  return { pace, shown };
}

test("the first report shows at once; those within the pace show once, as the latest", () => {
  const { pace, shown } = paced();
  pace.push(at(1));
  expect(shown).toEqual([1]);
  for (const current of [2, 3, 4]) {
    vi.advanceTimersByTime(50);
    pace.push(at(current));
  }
  expect(shown).toEqual([1]);
  vi.advanceTimersByTime(99);
  expect(shown).toEqual([1]);
  vi.advanceTimersByTime(1);
  expect(shown).toEqual([1, 4]);
  // After a quiet spell longer than the pace, a report shows at once again.
  vi.advanceTimersByTime(1000);
  pace.push(at(5));
  expect(shown).toEqual([1, 4, 5]);
});

test("flush shows what waits now, and nothing twice", () => {
  const { pace, shown } = paced();
  pace.push(at(1));
  pace.push(at(2));
  pace.flush();
  expect(shown).toEqual([1, 2]);
  vi.advanceTimersByTime(1000);
  pace.flush();
  expect(shown).toEqual([1, 2]);
});

test("cancel drops what waits", () => {
  const { pace, shown } = paced();
  pace.push(at(1));
  pace.push(at(2));
  pace.cancel();
  vi.advanceTimersByTime(1000);
  expect(shown).toEqual([1]);
});
