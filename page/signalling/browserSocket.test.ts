// The share page's signalling socket on a real WebSocket server on loopback.
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import WebSocket, { WebSocketServer } from "ws";
import { BrowserSignallingSocket, type WebSocketLike } from "./browserSocket";
import type { SocketEventName } from "./socket";

let server: WebSocketServer;
let url: string;
let events: [SocketEventName, ...unknown[]][];
let socket: BrowserSignallingSocket;
const serverSockets: WebSocket[] = [];

beforeEach(async () => {
  server = await new Promise<WebSocketServer>((resolve) => {
    const s: WebSocketServer = new WebSocketServer({ host: "127.0.0.1", port: 0 }, () =>
      resolve(s),
    );
  });
  url = `ws://127.0.0.1:${(server.address() as AddressInfo).port}/ws`;
  server.on("connection", (peer) => {
    serverSockets.push(peer);
    // Echoes text as text and bytes as bytes.
    peer.on("message", (data, isBinary) => peer.send(data, { binary: isBinary }));
  });
  // Each test's own record: the previous test's sockets may still report their close.
  const record: [SocketEventName, ...unknown[]][] = [];
  events = record;
  socket = new BrowserSignallingSocket((u) => new WebSocket(u) as unknown as WebSocketLike);
  await socket.listen("open", (gen) => record.push(["open", gen]));
  await socket.listen("message", (gen, data) => record.push(["message", gen, data]));
  await socket.listen("binary", (gen, bytes) => record.push(["binary", gen, bytes]));
  await socket.listen("close", (gen) => record.push(["close", gen]));
  await socket.listen("error", (gen, error) => record.push(["error", gen, error]));
});

afterEach(async () => {
  for (const peer of serverSockets.splice(0)) peer.terminate();
  await new Promise<void>((resolve) => server.close(() => resolve()));
});

const names = () => events.map(([name]) => name);

test("a connection opens with generation 0, emitting its open event before the reply", async () => {
  const gen = await socket.connect(url);
  expect(gen).toBe(0);
  expect(events).toEqual([["open", 0]]);
});

test("text and bytes travel both ways with the connection's generation", async () => {
  await socket.connect(url);
  await socket.send("hello");
  await socket.sendBinary(new Uint8Array([1, 2, 255]));
  await vi.waitFor(() => expect(events).toHaveLength(3));
  expect(events.slice(1)).toEqual([
    ["message", 0, "hello"],
    ["binary", 0, new Uint8Array([1, 2, 255])],
  ]);
});

test("a second connect replaces the first, whose close keeps its old generation", async () => {
  await socket.connect(url);
  expect(await socket.connect(url)).toBe(1);
  await vi.waitFor(() => expect(names()).toContain("close"));
  expect(events).toEqual([
    ["open", 0],
    ["open", 1],
    ["close", 0],
  ]);
  // The new connection still carries messages.
  await socket.send("still here");
  await vi.waitFor(() => expect(events).toContainEqual(["message", 1, "still here"]));
});

test("a server that goes away is reported by a close, and sends then fail", async () => {
  await socket.connect(url);
  for (const peer of serverSockets) peer.close();
  await vi.waitFor(() => expect(events).toContainEqual(["close", 0]));
  await expect(socket.send("x")).rejects.toThrow("Connection closed");
  await expect(socket.sendBinary(new Uint8Array([1]))).rejects.toThrow("Connection closed");
});

test("an unreachable server fails the connect and takes no generation", async () => {
  const closed = await new Promise<string>((resolve) => {
    const s = new WebSocketServer({ host: "127.0.0.1", port: 0 }, () => {
      const port = (s.address() as AddressInfo).port;
      s.close(() => resolve(`ws://127.0.0.1:${port}/ws`));
    });
  });
  await expect(socket.connect(closed)).rejects.toThrow(/^WebSocket connect failed: /);
  expect(events).toEqual([]);
  expect(await socket.connect(url)).toBe(0);
});

test("closing reports one close with the generation; a removed listener hears nothing", async () => {
  const late: number[] = [];
  const unlisten = await socket.listen("close", (gen) => late.push(gen));
  unlisten();
  await socket.connect(url);
  await socket.close();
  await vi.waitFor(() => expect(events).toContainEqual(["close", 0]));
  expect(names().filter((n) => n === "close")).toHaveLength(1);
  expect(late).toEqual([]);
});
