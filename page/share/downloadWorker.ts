// The download worker: answers a registered download's URL with a stream that the page feeds
// as the bytes arrive, so the browser saves a file of any size without the page holding it.
// The stream asks for one chunk at a time and reports what the browser has read, which is
// what lets the page hold back when the disk is slower than the sender.
import {
  attachmentHeader,
  downloadIdOf,
  type FeedMessage,
  type WorkerMessage,
  type WorkerReply,
} from "./streamProtocol";

interface FetchEvent extends Event {
  request: Request;
  respondWith(response: Response | Promise<Response>): void;
}

interface ExtendableMessageEvent extends MessageEvent<WorkerMessage> {
  waitUntil(promise: Promise<unknown>): void;
}

interface WorkerScope {
  addEventListener(type: "install", listener: () => void): void;
  addEventListener(
    type: "activate" | "message",
    listener: (event: ExtendableMessageEvent) => void,
  ): void;
  addEventListener(type: "fetch", listener: (event: FetchEvent) => void): void;
  skipWaiting(): Promise<void>;
  clients: { claim(): Promise<void> };
}

const scope = self as unknown as WorkerScope;

interface Pending {
  name: string;
  mime: string;
  size: number;
  port: MessagePort;
}

const pending = new Map<string, Pending>();

function reply(port: MessagePort, message: WorkerReply): void {
  port.postMessage(message);
}

function feed(download: Pending): ReadableStream<Uint8Array> {
  const { port } = download;
  const queue: Uint8Array[] = [];
  let ended = false;
  let failed: Error | undefined;
  let read = 0;
  let wake: (() => void) | undefined;
  port.onmessage = (event: MessageEvent<FeedMessage>) => {
    const message = event.data;
    if (message.type === "chunk") queue.push(message.bytes);
    else if (message.type === "end") ended = true;
    else failed = new Error(message.reason);
    wake?.();
  };
  return new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        while (queue.length === 0 && !ended && !failed) {
          await new Promise<void>((resolve) => (wake = resolve));
          wake = undefined;
        }
        if (failed) {
          controller.error(failed);
          port.close();
          return;
        }
        const chunk = queue.shift();
        if (chunk) {
          controller.enqueue(chunk);
          read += chunk.byteLength;
          reply(port, { type: "drained", bytes: read });
          return;
        }
        controller.close();
        reply(port, { type: "finished" });
        port.close();
      },
      cancel(reason) {
        reply(port, { type: "canceled", reason: String(reason ?? "") });
        port.close();
      },
    },
    { highWaterMark: 0 },
  );
}

scope.addEventListener("install", () => void scope.skipWaiting());
scope.addEventListener("activate", (event) => event.waitUntil(scope.clients.claim()));

scope.addEventListener("message", (event) => {
  const message = event.data;
  if (message.type !== "download") return;
  const port = event.ports[0];
  if (!port) return;
  pending.set(message.id, { name: message.name, mime: message.mime, size: message.size, port });
  reply(port, { type: "registered" });
});

scope.addEventListener("fetch", (event) => {
  const id = downloadIdOf(new URL(event.request.url).pathname);
  if (id === undefined) return;
  const download = pending.get(id);
  pending.delete(id);
  if (!download) {
    event.respondWith(new Response("This download is no longer available.\n", { status: 404 }));
    return;
  }
  reply(download.port, { type: "started" });
  event.respondWith(
    new Response(feed(download), {
      headers: {
        "Content-Type": download.mime,
        "Content-Disposition": attachmentHeader(download.name),
        "Content-Length": String(download.size),
        "X-Content-Type-Options": "nosniff",
      },
    }),
  );
});
