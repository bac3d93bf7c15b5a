// Which way of saving a share suits this browser, from what its storage APIs were found to do,
// and whether the share fits there. Pure: the probing is elsewhere.
import { formatSize } from "../ui/formatSize";
import { MEMORY_CEILING } from "./memoryDownload";

/** Ways of saving, best first. */
export type SinkKind = "folder" | "stream" | "staged" | "staged-sync" | "memory";

/** What the browser was found able to do (each one tried, not just looked up). */
export interface StorageCapabilities {
  /** Saving into a folder that the user picks. */
  pickFolder: boolean;
  /** A download worker that streams downloads (secure contexts only). */
  streamDownload: boolean;
  /** Private storage written through `createWritable`. */
  writable: boolean;
  /** Private storage written through `createSyncAccessHandle` in a worker. */
  syncHandle: boolean;
}

/** What the browser says of its storage for this origin, when it says anything. */
export interface StorageEstimate {
  quota: number;
  usage: number;
}

/** Every way this browser can save, best first; memory is always last. */
export function sinkKinds(can: StorageCapabilities): SinkKind[] {
  const kinds: SinkKind[] = [];
  if (can.pickFolder) kinds.push("folder");
  if (can.streamDownload) kinds.push("stream");
  if (can.writable) kinds.push("staged");
  if (can.syncHandle) kinds.push("staged-sync");
  kinds.push("memory");
  return kinds;
}

/**
 * Why `needed` bytes cannot be saved that way, or undefined when they can (or when the browser
 * cannot tell).
 */
export function fitProblem(
  kind: SinkKind,
  needed: number,
  estimate: StorageEstimate | undefined,
): string | undefined {
  if (kind === "memory" && needed > MEMORY_CEILING) {
    return (
      `This share is ${formatSize(needed)}. This browser cannot save files as they arrive, ` +
      `so it would have to hold them in memory, which this page limits to ` +
      `${formatSize(MEMORY_CEILING)}. Open the link in another browser to receive it.`
    );
  }
  if ((kind === "staged" || kind === "staged-sync") && estimate) {
    const free = Math.max(0, estimate.quota - estimate.usage);
    if (needed > free) {
      return (
        `This share is ${formatSize(needed)}, but this browser lets the page store only ` +
        `${formatSize(free)} more. Free some space, or open the link in another browser.`
      );
    }
  }
  return undefined;
}
