import type { HostFile } from "../host/files";
import type { OfferedFile } from "../transfer/packets";
import { fileCount, progressOfReport, type Progress } from "./progress";

// A file to share: one the page holds (a browser's own choice or drop), or one the host holds.
export type ShareFile = OfferedFile | HostFile;

// What the window needs of the transfer that a share completes with.
export interface ShareTransfer {
  onfilebegin?(record: unknown): void;
  onprogress?(progress: { now: number }, record: unknown): void;
  onfilefinished?(record: unknown): void;
  onerror?(error: unknown): void;
  /** The connection was lost; the share waits for the recipient to come back. */
  onwaiting?(reason: string): void;
  /** The recipient came back: the share goes on on `next`, which serves the same files. */
  onresumed?(next: ShareTransfer): void;
  serveFiles(files: readonly ShareFile[]): unknown;
}

export interface ShareDeps {
  startQuickShare(
    onLink: (link: string) => void,
    onConnecting?: () => void,
  ): Promise<ShareTransfer>;
  notify(title: string, body: string): void;
}

// The window as one share sees it. `isCurrent` turns false once the window has moved on
// (a reset, or another share), and from then on the share changes nothing.
export interface ShareView {
  isCurrent(): boolean;
  showLink(link: string): void;
  showConnecting(): void;
  showTransferring(): void;
  /** The connection was lost: the window waits for the recipient, its progress kept. */
  showWaiting(): void;
  showFileIndex(fileIndex: number): void;
  showProgress(progress: Progress): void;
  showFinished(): void;
  showError(text: string): void;
}

// Runs one share from its start to the last file. Once the transfer is under way a
// further recipient's candidates no longer count, and once every file is done (or the
// transfer failed) the transfer's late events are only logged.
export async function runShare(
  files: readonly ShareFile[],
  deps: ShareDeps,
  view: ShareView,
): Promise<void> {
  const sizes = files.map((file) => file.size);
  let phase: "starting" | "transferring" | "done" = "starting";
  let finished = 0;

  const live = () => view.isCurrent();
  const transferring = () => live() && phase === "transferring";

  console.log("[App] isSecureContext:", window.isSecureContext);
  console.log("[App] location:", window.location.href);

  try {
    const transfer = await deps.startQuickShare(
      (link) => {
        if (!live()) return;
        console.log("[App] Share link ready");
        view.showLink(link);
      },
      () => {
        if (live() && phase === "starting") view.showConnecting();
      },
    );
    if (!live()) return;
    phase = "transferring";
    view.showTransferring();

    // The transfer of each connection to the recipient: the first, and one more each time it
    // comes back after its connection was lost. Only the latest one's events count.
    let latest = transfer;
    const follow = (current: ShareTransfer) => {
      latest = current;
      const counts = () => transferring() && latest === current;
      current.onfilebegin = () => {
        if (counts()) view.showFileIndex(finished);
      };
      current.onprogress = (progress) => {
        if (counts()) view.showProgress(progressOfReport(sizes, finished, progress.now));
      };
      current.onfilefinished = () => {
        if (!counts()) return;
        finished++;
        if (finished < files.length) return;
        phase = "done";
        view.showFinished();
        notifySafely(deps, "Transfer Complete", `${fileCount(files.length)} sent`);
      };
      current.onerror = (error) => {
        console.error("[App] FileTransfer error:", error);
        if (!counts()) return;
        phase = "done";
        view.showError(messageOf(error) ?? "Connection lost");
      };
      current.onwaiting = () => {
        if (counts()) view.showWaiting();
      };
      current.onresumed = (next) => {
        if (!counts()) return;
        follow(next);
        view.showTransferring();
      };
    };
    follow(transfer);
    transfer.serveFiles(files);
  } catch (error) {
    console.error("[App] Share error:", error);
    if (!live()) return;
    phase = "done";
    view.showError(messageOf(error) ?? String(error));
  }
}

function messageOf(error: unknown): string | undefined {
  const message = (error as { message?: unknown } | null | undefined)?.message;
  return typeof message === "string" && message !== "" ? message : undefined;
}

// A notification that cannot be shown must not undo the finished state.
function notifySafely(deps: ShareDeps, title: string, body: string): void {
  try {
    deps.notify(title, body);
  } catch (error) {
    console.warn("[App] Notification failed:", error);
  }
}
