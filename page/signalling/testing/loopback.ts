// Test fixtures over real sockets on loopback: a small signalling server that keeps the
// forwarding contract, and a host stand-in that holds the connection "main" with a WebSocket.
import type { AddressInfo } from "node:net";
import { vi } from "vitest";
import WebSocket, { WebSocketServer, type RawData } from "ws";
import { useHostSignallingSocket } from "../../adapters/testing/hostSignalling";
import type { SkifflyHost } from "../../host/bridge";
import { FakePeerConnection } from "./fakes";

const ID_SIZE = 8;

function asBytes(data: RawData): Uint8Array {
  const buffer = Array.isArray(data) ? Buffer.concat(data) : Buffer.from(data as ArrayBuffer);
  return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
}

/** Routes by logged-in id; raises types 1 to 7 by 10; hands out relay ids; sets budgets. */
export class LoopbackSignallingServer {
  private readonly server: WebSocketServer;
  private readonly sockets = new Map<string, WebSocket>();
  private nextRelayId = 0;
  /** The budget sent to both ends of a relay when its reply passes. */
  relayBudget = 1000;
  readonly received: unknown[] = [];

  private constructor(server: WebSocketServer) {
    this.server = server;
    server.on("connection", (socket) => {
      socket.on("message", (data, isBinary) => {
        if (isBinary) this.onPacket(asBytes(data));
        else this.onText(socket, data.toString());
      });
    });
  }

  static start(): Promise<LoopbackSignallingServer> {
    return new Promise((resolve) => {
      const server: WebSocketServer = new WebSocketServer({ host: "127.0.0.1", port: 0 }, () =>
        resolve(new LoopbackSignallingServer(server)),
      );
    });
  }

  get url(): string {
    return `ws://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  /** Ends every connection at once, as a server that crashed does. */
  dropClients(): void {
    for (const client of this.server.clients) client.terminate();
  }

  close(): Promise<void> {
    for (const client of this.server.clients) client.terminate();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  private onText(socket: WebSocket, text: string): void {
    if (text === ".") return;
    const message = JSON.parse(text);
    this.received.push(message);
    if (message.type === 0) this.sockets.set(message.id, socket);
    if (message.type === -1) this.sockets.delete(message.sessionId);
    if (message.type < 1 || message.type > 7) return;
    const recipient = this.sockets.get(message.recipientId);
    if (!recipient) return;
    const delivered = { ...message, type: message.type + 10, targetId: message.recipientId };
    delete delivered.recipientId;
    if (message.type === 5)
      delivered.newRtcSessionId = `RELAY${String(this.nextRelayId++).padStart(3, "0")}`;
    recipient.send(JSON.stringify(delivered));
    if (message.type === 6 && message.success) {
      this.sendBudget(message.callerId);
      this.sendBudget(message.recipientId);
    }
  }

  private onPacket(packet: Uint8Array): void {
    if (packet[0] !== 4) return;
    const recipient = new TextDecoder().decode(packet.subarray(1, 1 + ID_SIZE));
    const socket = this.sockets.get(recipient);
    if (!socket) return;
    const delivered = new Uint8Array(packet);
    delivered[0] = 14;
    socket.send(delivered);
  }

  /** Sends `sessionId` a budget packet (the relay's `relayBudget` unless given). */
  sendBudget(sessionId: string, budget = this.relayBudget): void {
    const socket = this.sockets.get(sessionId);
    if (!socket) return;
    const packet = new Uint8Array(1 + 2 * ID_SIZE + 4);
    packet[0] = 99;
    packet.set(new TextEncoder().encode(sessionId), 1);
    new DataView(packet.buffer).setInt32(1 + 2 * ID_SIZE, budget, false);
    socket.send(packet);
  }
}

/** Holds one WebSocket per id to `url` (whatever URL the page asks for) and reports on it. */
export class WebSocketHost implements SkifflyHost {
  private handler: (name: string, payload: unknown) => void = () => {};
  private readonly sockets = new Map<string, { socket: WebSocket; gen: number }>();
  private nextGen = 0;

  constructor(private readonly url: string) {}

  setEventHandler(handler: (name: string, payload: unknown) => void): void {
    this.handler = handler;
  }

  async invoke(cmd: string, args: object): Promise<unknown> {
    const { id, message, data } = args as { id: string; message?: string; data?: Uint8Array };
    switch (cmd) {
      case "ws_connect":
        return this.connect(id);
      case "ws_send":
      case "ws_send_binary": {
        const entry = this.sockets.get(id);
        if (!entry) throw "Connection not found";
        entry.socket.send(cmd === "ws_send" ? (message as string) : (data as Uint8Array));
        return null;
      }
      case "ws_close":
        this.sockets.get(id)?.socket.close();
        return null;
      // This stand-in keeps no relay budgets: every packet may leave at once.
      case "ws_relay_writable":
        return null;
      default:
        throw `unknown command ${cmd}`;
    }
  }

  closeAll(): void {
    for (const { socket } of this.sockets.values()) socket.terminate();
  }

  private connect(id: string): Promise<number> {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(this.url);
      socket.once("error", (err) => reject(`WebSocket connect failed: ${err.message}`));
      socket.once("open", () => {
        const gen = this.nextGen++;
        this.sockets.get(id)?.socket.close();
        this.sockets.set(id, { socket, gen });
        socket.on("message", (frame, isBinary) => {
          if (isBinary) this.handler(`ws-binary-${id}`, [gen, asBytes(frame)]);
          else this.handler(`ws-message-${id}`, [gen, frame.toString()]);
        });
        socket.on("close", () => this.handler(`ws-close-${id}`, gen));
        this.handler(`ws-open-${id}`, gen);
        resolve(gen);
      });
    });
  }
}

export interface Loopback {
  server: LoopbackSignallingServer;
  host: WebSocketHost;
}

/**
 * A real signalling server on loopback and a host on it, with a fresh module graph whose
 * signalling connection rides on that host: import the modules under test after this. Peer connections are fakes, so sessions use the relay.
 */
export async function startLoopback(): Promise<Loopback> {
  vi.resetModules();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.stubGlobal("RTCPeerConnection", FakePeerConnection);
  await useHostSignallingSocket();
  const server = await LoopbackSignallingServer.start();
  const host = new WebSocketHost(server.url);
  window.__skifflyHost = host;
  return { server, host };
}

export async function stopLoopback(
  { server, host }: Loopback,
  closeWebSocket: () => Promise<void>,
): Promise<void> {
  await closeWebSocket().catch(() => {});
  host.closeAll();
  await server.close();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete window.__skifflyHost;
}
