// The signalling socket on the browser's own WebSocket, for the share page, where no host
// holds the connection. One connection at a time; each open takes the next generation.
import type { SignallingSocket, SocketEventName, SocketEvents, Unlisten } from "./socket";

/** The part of the browser's WebSocket that is used here. */
export interface WebSocketLike {
  binaryType: BinaryType;
  readonly readyState: number;
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  send(data: string | ArrayBufferView | ArrayBuffer): void;
  close(): void;
}

export type WebSocketFactory = (url: string) => WebSocketLike;

const OPEN = 1;

type Handlers = { [K in SocketEventName]: Set<SocketEvents[K]> };

export class BrowserSignallingSocket implements SignallingSocket {
  private readonly handlers: Handlers = {
    open: new Set(),
    message: new Set(),
    binary: new Set(),
    close: new Set(),
    error: new Set(),
  };
  private current: WebSocketLike | undefined;
  private nextGeneration = 0;

  constructor(private readonly makeSocket: WebSocketFactory = (url) => new WebSocket(url)) {}

  listen<K extends SocketEventName>(event: K, handler: SocketEvents[K]): Promise<Unlisten> {
    // Wrapped, so that one function listened twice is two listeners.
    const entry = ((...args: Parameters<SocketEvents[K]>) =>
      (handler as (...a: unknown[]) => void)(...args)) as SocketEvents[K];
    const set = this.handlers[event] as Set<SocketEvents[K]>;
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  }

  // Resolves with the new generation once the socket is open; a socket that fails before
  // that takes no generation and leaves the connection before it in place.
  connect(url: string): Promise<number> {
    return new Promise((resolve, reject) => {
      let socket: WebSocketLike;
      try {
        socket = this.makeSocket(url);
      } catch (error) {
        reject(new Error(`WebSocket connect failed: ${describe(error)}`));
        return;
      }
      socket.binaryType = "arraybuffer";
      let generation: number | undefined;
      socket.onerror = () => {
        if (generation !== undefined) this.emit("error", generation, "WebSocket error");
      };
      socket.onclose = (event) => {
        if (generation === undefined) {
          reject(new Error(`WebSocket connect failed: closed with code ${event.code}`));
          return;
        }
        if (this.current === socket) this.current = undefined;
        this.emit("close", generation);
      };
      socket.onmessage = (event) => {
        if (generation === undefined) return;
        const data: unknown = event.data;
        if (typeof data === "string") this.emit("message", generation, data);
        else if (data instanceof ArrayBuffer) this.emit("binary", generation, new Uint8Array(data));
      };
      socket.onopen = () => {
        const gen = this.nextGeneration++;
        generation = gen;
        const previous = this.current;
        this.current = socket;
        previous?.close();
        this.emit("open", gen);
        resolve(gen);
      };
    });
  }

  send(message: string): Promise<void> {
    return this.sendFrame(message);
  }

  sendBinary(bytes: Uint8Array): Promise<void> {
    return this.sendFrame(bytes);
  }

  close(): Promise<void> {
    this.current?.close();
    return Promise.resolve();
  }

  private sendFrame(data: string | Uint8Array): Promise<void> {
    const socket = this.current;
    if (socket?.readyState !== OPEN) return Promise.reject(new Error("Connection closed"));
    try {
      socket.send(data);
    } catch (error) {
      return Promise.reject(error instanceof Error ? error : new Error(describe(error)));
    }
    return Promise.resolve();
  }

  private emit<K extends SocketEventName>(event: K, ...args: Parameters<SocketEvents[K]>): void {
    for (const handler of [...this.handlers[event]]) {
      try {
        (handler as (...a: unknown[]) => void)(...args);
      } catch (error) {
        console.error("[webrtc] signalling handler failed:", error);
      }
    }
  }
}

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
