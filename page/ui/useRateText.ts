import { useRef } from "preact/hooks";
import { startEstimate, updateEstimate, type RateEstimate } from "./rate";
import { rateText } from "./rateText";

/** The smoothed rate line for a count of bytes that grows while the component is shown. */
export function useRateText(current: number, total: number): string {
  const estimate = useRef<RateEstimate | undefined>(undefined);
  const now = performance.now();
  estimate.current = estimate.current
    ? updateEstimate(estimate.current, now, current)
    : startEstimate(now, current);
  return rateText(estimate.current, total);
}
