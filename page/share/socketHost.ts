// The share page runs in an ordinary browser, where no host holds the signalling
// connection: this stand-in keeps the same ws_* commands and events with the browser's own
// WebSocket, so that the signalling code runs unchanged.
import type { SkifflyHost } from "../host/bridge";

/** The part of the browser's WebSocket that the stand-in uses. */
export interface BrowserSocket {
  binaryType: BinaryType;
  readonly readyState: number;
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  send(data: string | ArrayBufferView | ArrayBuffer): void;
  close(): void;
}

export type SocketFactory = (url: string) => BrowserSocket;

const OPEN = 1;

interface Entry {
  socket: BrowserSocket;
  generation: number;
}

function text(args: object, name: string, command: string): string {
  const value = (args as Record<string, unknown>)[name];
  if (typeof value !== "string") {
    throw `invalid args \`${name}\` for command \`${command}\`: expected a string`;
  }
  return value;
}

function bytes(args: object, command: string): Uint8Array {
  const value = (args as Record<string, unknown>).data;
  if (value instanceof Uint8Array) return value;
  if (Array.isArray(value) && value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    return Uint8Array.from(value as number[]);
  }
  throw `invalid args \`data\` for command \`${command}\`: expected bytes`;
}

export class BrowserSocketHost implements SkifflyHost {
  private handler: (name: string, payload: unknown) => void = () => {};
  private readonly connections = new Map<string, Entry>();
  private nextGeneration = 0;

  constructor(private readonly makeSocket: SocketFactory = (url) => new WebSocket(url)) {}

  setEventHandler(handler: (name: string, payload: unknown) => void): void {
    this.handler = handler;
  }

  async invoke(cmd: string, args: object): Promise<unknown> {
    switch (cmd) {
      case "ws_connect":
        return this.connect(text(args, "id", cmd), text(args, "url", cmd));
      case "ws_send": {
        const id = text(args, "id", cmd);
        const message = text(args, "message", cmd);
        const entry = this.connections.get(id);
        if (!entry) {
          const available = JSON.stringify([...this.connections.keys()]).replaceAll(",", ", ");
          throw `Connection not found. ID: ${id}, Available: ${available}`;
        }
        this.send(entry, message);
        return null;
      }
      case "ws_send_binary": {
        const id = text(args, "id", cmd);
        const data = bytes(args, cmd);
        const entry = this.connections.get(id);
        if (!entry) throw "Connection not found";
        this.send(entry, data);
        return null;
      }
      case "ws_close":
        this.connections.get(text(args, "id", cmd))?.socket.close();
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  private send(entry: Entry, data: string | Uint8Array): void {
    if (entry.socket.readyState !== OPEN) throw "Connection closed";
    entry.socket.send(data);
  }

  private emit(name: string, payload: unknown): void {
    try {
      this.handler(name, payload);
    } catch (error) {
      console.error("[share] event handler failed:", error);
    }
  }

  // Resolves with the new generation once the socket is open; a socket that fails before
  // that takes no generation and leaves an earlier connection under the id in place.
  private connect(id: string, url: string): Promise<number> {
    return new Promise((resolve, reject) => {
      let socket: BrowserSocket;
      try {
        socket = this.makeSocket(url);
      } catch (error) {
        reject(`WebSocket connect failed: ${describe(error)}`);
        return;
      }
      socket.binaryType = "arraybuffer";
      let generation: number | undefined;
      let closed = false;
      socket.onerror = () => {
        if (generation === undefined) return;
        this.emit(`ws-error-${id}`, [generation, "WebSocket error"]);
      };
      socket.onclose = (event) => {
        if (generation === undefined) {
          reject(`WebSocket connect failed: closed with code ${event.code}`);
          return;
        }
        if (closed) return;
        closed = true;
        if (this.connections.get(id)?.generation === generation) this.connections.delete(id);
        this.emit(`ws-close-${id}`, generation);
      };
      socket.onmessage = (event) => {
        if (generation === undefined) return;
        if (typeof event.data === "string") {
          this.emit(`ws-message-${id}`, [generation, event.data]);
        } else if (event.data instanceof ArrayBuffer) {
          this.emit(`ws-binary-${id}`, [generation, new Uint8Array(event.data)]);
        }
      };
      socket.onopen = () => {
        const gen = this.nextGeneration++;
        generation = gen;
        const previous = this.connections.get(id);
        this.connections.set(id, { socket, generation: gen });
        previous?.socket.close();
        this.emit(`ws-open-${id}`, gen);
        resolve(gen);
      };
    });
  }
}

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
