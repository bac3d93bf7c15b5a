// The page's side of the host contract: commands with replies, and events in emission order.

/** The object that the host injects into the top frame. */
export interface SkifflyHost {
  invoke(cmd: string, args: object): Promise<unknown>;
  setEventHandler(handler: (name: string, payload: unknown) => void): void;
}

declare global {
  interface Window {
    __skifflyHost?: SkifflyHost;
  }
}

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

function currentHost(): SkifflyHost {
  const host = window.__skifflyHost;
  if (!host) throw new Error("Host bridge is not available");
  return host;
}

function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

/** Requests a host command; rejects with an Error whose message is the host's text. */
export async function invoke<T = unknown>(name: string, args: object = {}): Promise<T> {
  let host: SkifflyHost;
  try {
    host = currentHost();
  } catch (err) {
    throw asError(err);
  }
  try {
    return (await host.invoke(name, args)) as T;
  } catch (reason) {
    throw asError(reason);
  }
}

// One dispatcher per host object: the host takes a single event handler, the page wants many.
// Keyed by the host object so that a replaced host (a test's fake) gets a dispatcher of its own.
type Dispatcher = Map<string, Set<EventHandler>>;
const dispatchers = new WeakMap<SkifflyHost, Dispatcher>();

function dispatcherFor(host: SkifflyHost): Dispatcher {
  const dispatcher = dispatchers.get(host);
  if (dispatcher) return dispatcher;
  const handlers: Dispatcher = new Map();
  dispatchers.set(host, handlers);
  host.setEventHandler((name, payload) => {
    const forName = handlers.get(name);
    if (!forName) return;
    // A copy: a handler may unlisten itself or others while the event is delivered.
    for (const handler of [...forName]) {
      try {
        handler(payload);
      } catch (err) {
        console.error("[host] event handler for", name, "failed:", err);
      }
    }
  });
  return handlers;
}

/** Calls `handler` with the payload of every event `name`; resolves to the function that stops it. */
export async function listen(name: string, handler: EventHandler): Promise<Unlisten> {
  const handlers = dispatcherFor(currentHost());
  let forName = handlers.get(name);
  if (!forName) {
    forName = new Set();
    handlers.set(name, forName);
  }
  // Wrapped, so that the same function listened twice is two listeners, each removed on its own.
  const entry: EventHandler = (payload) => handler(payload);
  forName.add(entry);
  return () => {
    forName.delete(entry);
  };
}
