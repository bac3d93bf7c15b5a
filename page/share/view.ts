// The share page's screen, in plain DOM: a status line, the file list with a bar per file,
// an overall bar, and the Download and Cancel buttons. The page's flow decides what shows.
import { formatSize } from "../ui/formatSize";
import { rateText } from "../ui/rateText";
import { startEstimate, updateEstimate, type RateEstimate } from "../ui/rate";
import type { FileInfo } from "../transfer/packets";
import { safePath } from "./safeName";

export type ViewState =
  "connecting" | "ready" | "receiving" | "reconnecting" | "done" | "canceled" | "error";

/** How long a lost connection is tried again before the Resume button shows. */
export const RESUME_BUTTON_AFTER_MS = 60000;

export function reconnectingText(waitedMs: number): string {
  return `Connection lost, reconnecting… (${Math.floor(waitedMs / 1000)} s)`;
}

export interface ShareView {
  setState(state: ViewState, text: string): void;
  showFiles(files: FileInfo[], relay: boolean): void;
  setFileProgress(index: number, received: number): void;
  setFileSaved(index: number): void;
  /** The connection was lost at `since` (Date.now()): the status counts the time waited. */
  showReconnecting(since: number): void;
  onDownload(handler: () => void): void;
  onCancel(handler: () => void): void;
  /** The Resume button: tries the sender again at once. */
  onResume(handler: () => void): void;
}

// The name as it will be saved: a bidirectional override must not disguise it on screen either.
function shownPath(file: FileInfo): string {
  const path = safePath(file.relativePath || file.name);
  return path instanceof Error ? file.relativePath || file.name : path.join("/");
}

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className: string,
  text = "",
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  node.textContent = text;
  return node;
}

export function mountView(root: HTMLElement): ShareView {
  const status = element("p", "status");
  status.id = "status";
  status.setAttribute("role", "status");
  const summary = element("p", "summary");
  const list = element("ul", "files");
  const overall = element("progress", "overall");
  overall.hidden = true;
  const rate = element("p", "rate");
  rate.id = "rate";
  rate.setAttribute("aria-live", "off");
  const actions = element("div", "actions");
  const download = element("button", "btn btn-primary", "Download");
  download.id = "download";
  download.type = "button";
  const cancel = element("button", "btn btn-secondary", "Cancel");
  cancel.id = "cancel";
  cancel.type = "button";
  const resume = element("button", "btn btn-primary", "Resume");
  resume.id = "resume";
  resume.type = "button";
  resume.hidden = true;
  actions.append(download, resume, cancel);
  root.replaceChildren(
    element("h1", "title", "Files shared with you"),
    status,
    summary,
    list,
    overall,
    rate,
    actions,
  );

  let files: FileInfo[] = [];
  let bars: HTMLProgressElement[] = [];
  let received: number[] = [];
  const total = () => files.reduce((sum, f) => sum + f.size, 0);

  let estimate: RateEstimate | undefined;
  let waitClock: ReturnType<typeof setInterval> | undefined;
  const updateOverall = () => {
    const size = total();
    const done = received.reduce((a, b) => a + b, 0);
    overall.max = Math.max(size, 1);
    overall.value = size === 0 ? overall.max : done;
    if (!estimate) return;
    estimate = updateEstimate(estimate, performance.now(), done);
    rate.textContent = rateText(estimate, size);
  };

  return {
    setState(state, text) {
      clearInterval(waitClock);
      resume.hidden = true;
      root.dataset.state = state;
      status.dataset.state = state;
      status.textContent = text;
      status.classList.toggle("error", state === "error");
      download.hidden = state !== "ready";
      cancel.hidden = state !== "ready" && state !== "receiving" && state !== "reconnecting";
      overall.hidden = state !== "receiving" && state !== "reconnecting" && state !== "done";
      // The rate is measured while receiving and shown only then.
      if (state === "receiving" && !estimate) {
        estimate = startEstimate(
          performance.now(),
          received.reduce((a, b) => a + b, 0),
        );
      }
      if (state !== "receiving") {
        estimate = undefined;
        rate.textContent = "";
      }
    },
    showFiles(list_, relay) {
      files = list_;
      received = files.map(() => 0);
      bars = files.map((file) => {
        const bar = element("progress", "file-progress");
        bar.max = Math.max(file.size, 1);
        bar.value = 0;
        return bar;
      });
      list.replaceChildren(
        ...files.map((file, index) => {
          const item = element("li", "file");
          item.dataset.path = file.relativePath || file.name;
          item.append(
            element("span", "file-name", shownPath(file)),
            element("span", "file-size", formatSize(file.size)),
            bars[index],
          );
          return item;
        }),
      );
      const count = files.length === 1 ? "1 file" : `${files.length} files`;
      summary.textContent = `${count}, ${formatSize(total())}${relay ? ", through the relay" : ""}`;
      updateOverall();
    },
    setFileProgress(index, now) {
      received[index] = now;
      const bar = bars[index];
      if (bar) bar.value = now;
      updateOverall();
    },
    setFileSaved(index) {
      received[index] = files[index]?.size ?? 0;
      const bar = bars[index];
      if (bar) bar.value = bar.max;
      list.children[index]?.classList.add("saved");
      updateOverall();
    },
    showReconnecting(since) {
      this.setState("reconnecting", reconnectingText(Date.now() - since));
      waitClock = setInterval(() => {
        const waited = Date.now() - since;
        status.textContent = reconnectingText(waited);
        resume.hidden = waited < RESUME_BUTTON_AFTER_MS;
      }, 1000);
    },
    onResume(handler) {
      resume.onclick = handler;
    },
    onDownload(handler) {
      download.onclick = handler;
    },
    onCancel(handler) {
      cancel.onclick = handler;
    },
  };
}
