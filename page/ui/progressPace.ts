// Progress reaches the screen at most once per pace: reports come many times a second, and
// each one the window shows is a repaint. The latest report waits for its turn; none is lost.
import type { Progress } from "./progress";

/** How often the window shows a share's progress; the ring's fill moves over the same time. */
export const PROGRESS_PACE_MS = 250;

export interface ProgressPace {
  /** The latest progress: shown now if its turn has come, else when it comes. */
  push(progress: Progress): void;
  /** What waits is shown now. */
  flush(): void;
  /** What waits is dropped. */
  cancel(): void;
}

export function progressPace(
  show: (progress: Progress) => void,
  paceMs = PROGRESS_PACE_MS,
): ProgressPace {
  let waiting: Progress | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let shownAt = -Infinity;
  const flush = () => {
    clearTimeout(timer);
    timer = undefined;
    if (!waiting) return;
    const progress = waiting;
    waiting = undefined;
    shownAt = performance.now();
    show(progress);
  };
  return {
    push(progress) {
      waiting = progress;
      if (timer !== undefined) return;
      const wait = shownAt + paceMs - performance.now();
      if (wait <= 0) flush();
      else timer = setTimeout(flush, wait);
    },
    flush,
    cancel() {
      clearTimeout(timer);
      timer = undefined;
      waiting = undefined;
    },
  };
}
