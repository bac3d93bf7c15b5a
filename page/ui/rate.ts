// Transfer rate and time left, smoothed: an exponential moving average of the rate with a
// time constant of about two seconds, so that one slow or bursty moment does not swing the
// estimate. Nothing is shown until a second has passed and some bytes have moved.

export interface RateEstimate {
  /** When the first report came, and the bytes it held. */
  startedAt: number;
  /** The last report that went into the average. */
  lastAt: number;
  lastBytes: number;
  /** Bytes per second; undefined until a first interval has been measured. */
  rate: number | undefined;
}

/** The averaging's time constant. */
export const SMOOTHING_MS = 2000;
/** Reports closer together than this are folded into the next one. */
export const MIN_INTERVAL_MS = 200;
/** Before this, and before MIN_BYTES, the estimate is not shown. */
export const SHOW_AFTER_MS = 1000;
export const MIN_BYTES = 32 * 1024;

export function startEstimate(now: number, bytes: number): RateEstimate {
  return { startedAt: now, lastAt: now, lastBytes: bytes, rate: undefined };
}

/** The estimate with a report of `bytes` moved in all at time `now` (ms). */
export function updateEstimate(estimate: RateEstimate, now: number, bytes: number): RateEstimate {
  const elapsed = now - estimate.lastAt;
  // A count that went back means a new transfer: start over.
  if (bytes < estimate.lastBytes) return startEstimate(now, bytes);
  if (elapsed < MIN_INTERVAL_MS) return estimate;
  const instant = ((bytes - estimate.lastBytes) * 1000) / elapsed;
  const weight = 1 - Math.exp(-elapsed / SMOOTHING_MS);
  const rate =
    estimate.rate === undefined ? instant : estimate.rate + weight * (instant - estimate.rate);
  return { ...estimate, lastAt: now, lastBytes: bytes, rate };
}

export interface RateView {
  bytesPerSecond: number;
  /** Whole seconds, or undefined while the rate is zero. */
  secondsLeft: number | undefined;
}

/** The rate and time left once they mean something, for `total` bytes in all. */
export function rateView(estimate: RateEstimate, total: number): RateView | undefined {
  const { rate } = estimate;
  if (rate === undefined) return undefined;
  if (estimate.lastAt - estimate.startedAt < SHOW_AFTER_MS) return undefined;
  if (estimate.lastBytes < MIN_BYTES) return undefined;
  const left = Math.max(0, total - estimate.lastBytes);
  return {
    bytesPerSecond: rate,
    secondsLeft: rate > 0 ? Math.ceil(left / rate) : undefined,
  };
}

/** "45 s left", "3 min left", "1 h 5 min left"; "" when unknown. */
export function formatTimeLeft(seconds: number | undefined): string {
  if (seconds === undefined || !Number.isFinite(seconds)) return "";
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s left`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min left`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} h left` : `${hours} h ${rest} min left`;
}
