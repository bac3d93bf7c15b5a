import { formatSize } from "./formatSize";
import { formatTimeLeft, rateView, type RateEstimate } from "./rate";

/** "1.2 MB/s, 3 s left" once the estimate means something, else "". */
export function rateText(estimate: RateEstimate, total: number): string {
  const view = rateView(estimate, total);
  if (!view) return "";
  const left = formatTimeLeft(view.secondsLeft);
  const speed = `${formatSize(Math.round(view.bytesPerSecond))}/s`;
  return left === "" ? speed : `${speed}, ${left}`;
}
