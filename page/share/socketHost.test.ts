// The browser's stand-in for the host's bridge against a real WebSocket server on loopback.
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import WebSocket, { WebSocketServer } from "ws";
import { BrowserSocketHost, type BrowserSocket } from "./socketHost";

let server: WebSocketServer;
let url: string;
let events: [string, unknown][];
let host: BrowserSocketHost;
const serverSockets: WebSocket[] = [];

beforeEach(async () => {
  server = await new Promise<WebSocketServer>((resolve) => {
    const s: WebSocketServer = new WebSocketServer({ host: "127.0.0.1", port: 0 }, () =>
      resolve(s),
    );
  });
  url = `ws://127.0.0.1:${(server.address() as AddressInfo).port}/ws`;
  server.on("connection", (socket) => {
    serverSockets.push(socket);
    // Echoes text as text and bytes as bytes.
    socket.on("message", (data, isBinary) => socket.send(data, { binary: isBinary }));
  });
  // Each test's own record: the previous test's sockets may still report their close.
  const record: [string, unknown][] = [];
  events = record;
  host = new BrowserSocketHost((u) => new WebSocket(u) as unknown as BrowserSocket);
  host.setEventHandler((name, payload) => record.push([name, payload]));
});

afterEach(async () => {
  for (const socket of serverSockets.splice(0)) socket.terminate();
  await new Promise<void>((resolve) => server.close(() => resolve()));
});

const names = () => events.map(([name]) => name);

test("a connection opens with generation 0, emitting its open event before the reply", async () => {
  const gen = await host.invoke("ws_connect", { id: "main", url });
  expect(gen).toBe(0);
  expect(events).toEqual([["ws-open-main", 0]]);
});

test("text and bytes travel both ways with the connection's generation", async () => {
  await host.invoke("ws_connect", { id: "main", url });
  await host.invoke("ws_send", { id: "main", message: "hello" });
  await host.invoke("ws_send_binary", { id: "main", data: new Uint8Array([1, 2, 255]) });
  await host.invoke("ws_send_binary", { id: "main", data: [7, 0] });
  await vi.waitFor(() => expect(events).toHaveLength(4));
  expect(events.slice(1)).toEqual([
    ["ws-message-main", [0, "hello"]],
    ["ws-binary-main", [0, new Uint8Array([1, 2, 255])]],
    ["ws-binary-main", [0, new Uint8Array([7, 0])]],
  ]);
});

test("a second connect under the id replaces the first, whose close keeps its old generation", async () => {
  await host.invoke("ws_connect", { id: "main", url });
  expect(await host.invoke("ws_connect", { id: "main", url })).toBe(1);
  await vi.waitFor(() => expect(names()).toContain("ws-close-main"));
  expect(events).toEqual([
    ["ws-open-main", 0],
    ["ws-open-main", 1],
    ["ws-close-main", 0],
  ]);
  // The new connection still carries messages.
  await host.invoke("ws_send", { id: "main", message: "still here" });
  await vi.waitFor(() => expect(events).toContainEqual(["ws-message-main", [1, "still here"]]));
});

test("a server that goes away is reported by a close, and sends then find no connection", async () => {
  await host.invoke("ws_connect", { id: "main", url });
  for (const socket of serverSockets) socket.close();
  await vi.waitFor(() => expect(events).toContainEqual(["ws-close-main", 0]));
  await expect(host.invoke("ws_send", { id: "main", message: "x" })).rejects.toBe(
    "Connection not found. ID: main, Available: []",
  );
  await expect(host.invoke("ws_send_binary", { id: "main", data: [1] })).rejects.toBe(
    "Connection not found",
  );
});

test("an unreachable server fails the connect and takes no generation", async () => {
  const closed = await new Promise<string>((resolve) => {
    const s = new WebSocketServer({ host: "127.0.0.1", port: 0 }, () => {
      const port = (s.address() as AddressInfo).port;
      s.close(() => resolve(`ws://127.0.0.1:${port}/ws`));
    });
  });
  await expect(host.invoke("ws_connect", { id: "main", url: closed })).rejects.toMatch(
    /^WebSocket connect failed: /,
  );
  expect(events).toEqual([]);
  expect(await host.invoke("ws_connect", { id: "main", url })).toBe(0);
});

test.each([
  ["ws_connect", { id: "main" }, "invalid args `url` for command `ws_connect`: expected a string"],
  [
    "ws_send",
    { id: "main", message: 3 },
    "invalid args `message` for command `ws_send`: expected a string",
  ],
  [
    "ws_send_binary",
    { id: "main", data: [256] },
    "invalid args `data` for command `ws_send_binary`: expected bytes",
  ],
  ["window.show", {}, "Command window.show not found"],
])("%s with %j is refused", async (cmd, args, text) => {
  await expect(host.invoke(cmd, args)).rejects.toBe(text);
});

test("closing sends a close and reports it with the generation; closing an unknown id does nothing", async () => {
  await host.invoke("ws_connect", { id: "main", url });
  expect(await host.invoke("ws_close", { id: "other" })).toBeNull();
  expect(await host.invoke("ws_close", { id: "main" })).toBeNull();
  await vi.waitFor(() => expect(events).toContainEqual(["ws-close-main", 0]));
  expect(names().filter((n) => n === "ws-close-main")).toHaveLength(1);
});
