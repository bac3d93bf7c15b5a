// Picks how this browser saves a share without folder access: the best way that works and
// that the share fits, falling back when the browser turns a streamed download down.
import type { FileInfo } from "../transfer/packets";
import type { StartDownload } from "./download";
import { downloadBytes, downloadSink } from "./downloadSinks";
import { memoryDownload } from "./memoryDownload";
import type { FileSink } from "./receiver";
import { fitProblem, sinkKinds, type SinkKind, type StorageEstimate } from "./sinkChoice";
import { stagedDownload } from "./stagedDownload";
import type { StorageProbe } from "./storageProbe";
import { NOT_STARTED, streamedDownload } from "./streamedDownload";
import { syncHandleDownload } from "./syncHandleDownload";

function starter(kind: SinkKind, probe: StorageProbe): StartDownload | undefined {
  const { root, worker, syncHandle } = probe;
  switch (kind) {
    case "stream":
      return worker && ((spec) => streamedDownload(worker, spec));
    case "staged":
      return root && ((spec) => stagedDownload(root, spec));
    case "staged-sync":
      return root && syncHandle && ((spec) => syncHandleDownload(root, syncHandle, spec));
    case "memory":
      return memoryDownload;
    case "folder":
      return undefined;
  }
}

/** The first way that works, moving to the next when a download is never started. */
function withFallback(
  ways: { kind: SinkKind; start: StartDownload }[],
  onkind: (kind: SinkKind) => void,
): StartDownload {
  let at = 0;
  onkind(ways[0].kind);
  return async (spec) => {
    for (;;) {
      try {
        return await ways[at].start(spec);
      } catch (error) {
        const message = (error as { message?: unknown } | null)?.message;
        if (message !== NOT_STARTED || at === ways.length - 1) throw error;
        console.warn(`[share] ${ways[at].kind} refused, trying ${ways[at + 1].kind}`);
        at++;
        onkind(ways[at].kind);
      }
    }
  };
}

/** The share's sink without folder access, or a sentence saying why it cannot be saved. */
export function downloadSinkFor(
  files: readonly FileInfo[],
  probe: StorageProbe,
  estimate: StorageEstimate | undefined,
  onkind: (kind: SinkKind) => void = () => {},
): FileSink | Error {
  const needed = downloadBytes(files);
  if (needed instanceof Error) return needed;
  const ways: { kind: SinkKind; start: StartDownload }[] = [];
  let problem: string | undefined;
  for (const kind of sinkKinds(probe.can)) {
    const start = starter(kind, probe);
    if (!start) continue;
    const misfit = fitProblem(kind, needed, estimate);
    if (misfit) problem ??= misfit;
    else ways.push({ kind, start });
  }
  if (ways.length === 0) return new Error(problem ?? "This browser has no way to save files");
  return downloadSink(files, withFallback(ways, onkind));
}
