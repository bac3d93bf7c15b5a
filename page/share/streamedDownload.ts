// A download streamed through the download worker: the browser saves the bytes as they arrive,
// so neither memory nor the origin's storage holds the file. Secure contexts only.
import { blockWriter } from "./blockWriter";
import { offerUrl, type Download, type DownloadSpec } from "./download";
import { SaveError } from "./saveError";
import workerUrl from "./downloadWorker.ts?worker&url";
import {
  DOWNLOAD_SCOPE,
  downloadUrl,
  type FeedMessage,
  type WorkerMessage,
  type WorkerReply,
} from "./streamProtocol";

// Bytes handed to the worker that the browser has not read yet; the page waits past this.
export const STREAM_WINDOW = 4 * 1024 * 1024;
// A worker with no event for about 30 s may be stopped; a message is an event.
const KEEPALIVE_MS = 10000;
const START_LIMIT_MS = 10000;

export const NOT_STARTED = "The browser did not start the download";

/**
 * How a download reaches the worker. Gecko sends a link's download through it but ends the
 * page's connections when a navigation starts; Blink and WebKit send a link's download past the
 * worker and keep the page's connections through a navigation that turns out to be a download.
 */
export function offeredByLink(): boolean {
  return typeof (window as { mozInnerScreenX?: unknown }).mozInnerScreenX === "number";
}

/** The download worker, installed and active; undefined where the browser has none. */
export async function downloadWorker(
  limitMs = 5000,
): Promise<ServiceWorkerRegistration | undefined> {
  const container = (navigator as { serviceWorker?: ServiceWorkerContainer }).serviceWorker;
  if (!window.isSecureContext || !container || typeof container.register !== "function") {
    return undefined;
  }
  try {
    const registration = await container.register(workerUrl, {
      scope: DOWNLOAD_SCOPE,
      type: "classic",
    });
    const active = new Promise<void>((resolve) => {
      const check = () => {
        if (registration.active?.state === "activated") resolve();
      };
      const worker = registration.installing ?? registration.waiting;
      worker?.addEventListener("statechange", check);
      check();
    });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<"late">((resolve) => (timer = setTimeout(resolve, limitMs, "late")));
    const outcome = await Promise.race([active, late]);
    clearTimeout(timer);
    return outcome === "late" ? undefined : registration;
  } catch (error) {
    console.warn("[share] No download worker:", error);
    return undefined;
  }
}

/** `startMs`: how long the browser has to ask for the download (tests shorten it). */
export async function streamedDownload(
  registration: ServiceWorkerRegistration,
  spec: DownloadSpec,
  startMs = START_LIMIT_MS,
): Promise<Download> {
  const worker = registration.active;
  if (!worker) throw new Error(NOT_STARTED);
  const channel = new MessageChannel();
  const port = channel.port1;
  let sent = 0;
  let drained = 0;
  let finished = false;
  let stopped: Error | undefined;
  let notify: (() => void) | undefined;
  const changed = () =>
    new Promise<void>((resolve) => {
      notify = resolve;
    });
  const replies: WorkerReply["type"][] = [];
  port.onmessage = (event: MessageEvent<WorkerReply>) => {
    const message = event.data;
    replies.push(message.type);
    if (message.type === "drained") drained = message.bytes;
    else if (message.type === "finished") finished = true;
    else if (message.type === "canceled") {
      console.warn("[share] The download stopped:", message.reason);
      stopped = new SaveError(
        `The browser stopped saving ${spec.name}: the download was canceled, or the disk is full.`,
      );
    }
    notify?.();
  };
  const send = (message: FeedMessage, transfer: Transferable[] = []) =>
    port.postMessage(message, transfer);
  const until = async (done: () => boolean, limitMs?: number) => {
    const end = limitMs === undefined ? Infinity : Date.now() + limitMs;
    while (!done() && !stopped) {
      const timer = limitMs === undefined ? undefined : setTimeout(() => notify?.(), 250);
      await changed();
      clearTimeout(timer);
      if (Date.now() > end) return false;
    }
    if (stopped) throw stopped;
    return true;
  };

  const id = crypto.randomUUID();
  worker.postMessage(
    {
      type: "download",
      id,
      name: spec.name,
      mime: spec.type,
      size: spec.size,
    } satisfies WorkerMessage,
    [channel.port2],
  );
  if (!(await until(() => replies.includes("registered"), startMs))) {
    port.close();
    throw new Error(NOT_STARTED);
  }
  await offerUrl(downloadUrl(id, spec.name), spec.name, !offeredByLink());
  if (!(await until(() => replies.includes("started"), startMs))) {
    send({ type: "abort", reason: NOT_STARTED });
    port.close();
    throw new Error(NOT_STARTED);
  }
  const keepalive = setInterval(
    () => registration.active?.postMessage({ type: "keepalive" } satisfies WorkerMessage),
    KEEPALIVE_MS,
  );
  const end = () => {
    clearInterval(keepalive);
    port.close();
  };
  // Blocks of our own, handed over (not copied) to the worker: few, large messages.
  const blocks = blockWriter({
    async write(bytes) {
      if (stopped) throw stopped;
      // Read before the hand-over, which leaves `bytes` empty.
      sent += bytes.byteLength;
      send({ type: "chunk", bytes }, [bytes.buffer]);
      try {
        await until(() => sent - drained <= STREAM_WINDOW);
      } catch (error) {
        end();
        throw error;
      }
    },
    async close() {
      send({ type: "end" });
      try {
        await until(() => finished);
      } finally {
        end();
      }
    },
    async abort() {},
  });
  return {
    write: (chunk) => blocks.write(chunk),
    close: () => blocks.close(),
    async abort(reason) {
      if (!stopped) send({ type: "abort", reason });
      end();
    },
  };
}
