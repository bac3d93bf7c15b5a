// The host's side of sending a file it holds: the share's key handed over once, a stream per
// file on the channel's native counterpart (a host data channel, or the relay on the host's
// signalling connection), and the stream's end reported through the host's events.
import { invoke, listen } from "../host/bridge";
import type { HostFile } from "../host/files";
import type { TransferChannel } from "../transfer/channel";
import type { HostFileSend, HostSender } from "../transfer/hostSend";
import { CONNECTION_ID } from "./hostSignallingSocket";

interface Waiting {
  resolve(): void;
  reject(error: Error): void;
}

export class StreamStoppedError extends Error {
  constructor() {
    super("Stopped");
  }
}

// Where the host is to send: its own id of a data channel, or the relay's addresses on the
// host's signalling connection (whose bridge keeps the relay's budget).
async function targetOf(link: TransferChannel): Promise<Record<string, unknown>> {
  const route = await link.hostRoute();
  if (!route) throw new Error("This channel is not the application's own");
  if ("relay" in route) return { relay: { connection: CONNECTION_ID, ...route.relay } };
  return route;
}

export class HostTransfer implements HostSender {
  private nextStream = 1;
  private readonly waiting = new Map<number, Waiting>();
  private listening: Promise<unknown> | undefined;
  private sharedKey: CryptoKey | undefined;
  private keyHandedOver: Promise<unknown> | undefined;

  send(
    channel: TransferChannel,
    key: CryptoKey,
    file: HostFile,
    start: number,
    upTo: number,
  ): HostFileSend {
    const stream = this.nextStream++;
    // Raised by the recipient's reports; told to the host once its stream exists.
    let allowed = upTo;
    let streaming = false;
    let stopped = false;
    let stop: () => void = () => {};
    const done = new Promise<void>((resolve, reject) => {
      stop = () => {
        if (stopped) return;
        stopped = true;
        const started = this.waiting.delete(stream);
        reject(new StreamStoppedError());
        if (started) {
          invoke("transfer.stop", { stream }).catch((error: unknown) =>
            console.warn("[FileTransfer] Stopping a host stream failed:", error),
          );
        }
      };
      void (async () => {
        await this.listenOnce();
        await this.handOverKey(key);
        const target = await targetOf(channel);
        if (stopped) return;
        this.waiting.set(stream, { resolve, reject });
        const from = start > 0 ? { offset: start } : {};
        // Commands reach the host in order: a later limit follows the stream's start.
        streaming = true;
        await invoke("transfer.stream", {
          stream,
          handle: file.handle,
          ...from,
          upTo: allowed,
          ...target,
        });
      })().catch((error: unknown) => {
        this.waiting.delete(stream);
        reject(error instanceof Error ? error : new Error(String(error)));
      });
    });
    done.catch(() => {});
    const allow = (next: number) => {
      if (next <= allowed || stopped) return;
      allowed = next;
      if (!streaming) return;
      invoke("transfer.allow", { stream, upTo: next }).catch((error: unknown) =>
        console.warn("[FileTransfer] Letting a host stream go on failed:", error),
      );
    };
    return { done, stop: () => stop(), allow };
  }

  endShare(): void {
    const streams = [...this.waiting.values()];
    this.waiting.clear();
    for (const waiting of streams) waiting.reject(new StreamStoppedError());
    if (this.sharedKey === undefined) return;
    this.sharedKey = undefined;
    this.keyHandedOver = undefined;
    invoke("transfer.end_share", {}).catch((error: unknown) =>
      console.warn("[FileTransfer] Ending the host's share failed:", error),
    );
  }

  // The raw key goes to the host once per share; it is never logged.
  private handOverKey(key: CryptoKey): Promise<unknown> {
    if (this.sharedKey !== key || this.keyHandedOver === undefined) {
      this.sharedKey = key;
      this.keyHandedOver = crypto.subtle
        .exportKey("raw", key)
        .then((raw) => invoke("transfer.begin_share", { key: new Uint8Array(raw) }));
      this.keyHandedOver.catch(() => {
        if (this.sharedKey === key) this.keyHandedOver = undefined;
      });
    }
    return this.keyHandedOver;
  }

  private listenOnce(): Promise<unknown> {
    this.listening ??= Promise.all([
      listen("transfer-sent", (payload) => this.ended(payload, undefined)),
      listen("transfer-error", (payload) => {
        const message = (payload as { message?: unknown } | null)?.message;
        this.ended(payload, new Error(typeof message === "string" ? message : "Connection lost"));
      }),
    ]);
    return this.listening;
  }

  private ended(payload: unknown, error: Error | undefined): void {
    const { stream } = (payload ?? {}) as { stream?: unknown };
    if (typeof stream !== "number") return;
    const waiting = this.waiting.get(stream);
    if (!waiting) return;
    this.waiting.delete(stream);
    if (error) waiting.reject(error);
    else waiting.resolve();
  }
}
