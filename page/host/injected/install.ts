// The page's view of the host, installed by the host's script before the page's own code runs:
// commands go out through the script message handler (or, with bytes, as a request to the
// host's scheme); events come back through one outstanding poll that the host answers in
// batches. The key is a closure variable here and nowhere else.
import type { SkifflyHost } from "../bridge";
import { bytesOf, pack, unpack } from "./packing";
import type { BridgeSettings } from "./settings";

/** The parts of the web view's window that the script uses. */
export interface BridgeWindow {
  webkit: { messageHandlers: Record<string, { postMessage(message: unknown): Promise<unknown> }> };
  fetch: typeof fetch;
}

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Makes the host object and starts the event poll; the caller puts it on the window. */
export function makeHost(win: BridgeWindow, settings: BridgeSettings): SkifflyHost {
  const { key } = settings;
  const handler = win.webkit.messageHandlers[settings.handlerName];
  const post = (message: unknown) => handler.postMessage(message);
  const fetchHost = win.fetch.bind(win);

  let eventHandler: ((name: string, payload: unknown) => void) | null = null;
  const backlog: [string, unknown][] = [];
  const deliver = (name: string, payload: unknown) => {
    if (eventHandler) eventHandler(name, payload);
    else backlog.push([name, payload]);
  };

  // A command that carries bytes sends them as the body of a request to the host's own
  // scheme, where the message channel would carry them as base64 text. One such request at a
  // time, so that they reach the host in the page's order.
  let bulkTail: Promise<unknown> = Promise.resolve();
  const bulk = (cmd: string, args: Record<string, unknown>, field: string, bytes: Uint8Array) => {
    const rest: Record<string, unknown> = {};
    for (const [name, value] of Object.entries(args)) if (name !== field) rest[name] = value;
    const headers = {
      [settings.keyHeader]: key,
      [settings.commandHeader]: cmd,
      [settings.bytesHeader]: field,
      [settings.argsHeader]: encodeURIComponent(JSON.stringify(pack(rest))),
    };
    const send = () =>
      fetchHost(settings.bulkUrl, { method: "POST", headers, body: bytes as BodyInit })
        .then((response) => response.json() as Promise<Record<string, unknown>>)
        .then(
          (reply) => {
            if ("error" in reply) throw String(reply.error);
            return unpack(reply.value);
          },
          (e: unknown) => {
            throw "host request failed: " + text(e);
          },
        );
    const result = bulkTail.then(send);
    bulkTail = result.catch(() => undefined);
    return result;
  };

  const invoke = (cmd: string, args: object | undefined): Promise<unknown> => {
    const record = (args ?? {}) as Record<string, unknown>;
    for (const [field, value] of Object.entries(record)) {
      const bytes = bytesOf(value);
      if (bytes) return bulk(cmd, record, field, bytes);
    }
    return post({ key, cmd, args: pack(record) }).then(unpack, (e: unknown) => {
      throw text(e);
    });
  };

  // Each event is its own task, as a browser delivers its events: work that an event starts
  // through promises (a handler attaching a listener, say) runs before the next event arrives.
  const ticks = new MessageChannel();
  const waiting: (() => void)[] = [];
  ticks.port1.onmessage = () => waiting.shift()?.();
  const nextTask = () =>
    new Promise<void>((resolve) => {
      waiting.push(resolve);
      ticks.port2.postMessage(0);
    });
  const pump = async () => {
    for (;;) {
      let batch: unknown;
      try {
        batch = await post({ key, cmd: settings.pollCommand, args: {} });
      } catch (e) {
        console.error("[host] event channel closed: " + text(e));
        break;
      }
      // A host that is going away drops the poll unanswered.
      if (!Array.isArray(batch)) break;
      for (let i = 0; i < batch.length; i++) {
        if (i > 0) await nextTask();
        const [name, payload] = batch[i] as [string, unknown];
        try {
          deliver(name, unpack(payload));
        } catch (e) {
          console.error("[host] event handler failed: " + text(e));
        }
      }
    }
    ticks.port1.close();
  };
  void pump();

  return Object.freeze({
    invoke,
    setEventHandler(next: (name: string, payload: unknown) => void) {
      eventHandler = next;
      for (const [name, payload] of backlog.splice(0)) next(name, payload);
    },
  });
}
