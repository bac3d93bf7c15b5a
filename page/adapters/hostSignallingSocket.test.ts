// The host's signalling socket: the ws_* commands under the connection id, and the host's
// event payloads turned into generations and data.
import { afterEach, beforeEach, expect, test } from "vitest";
import { installFakeHost, type FakeHost } from "../host/testing/fakeHost";
import { HostSignallingSocket } from "./hostSignallingSocket";

let host: FakeHost;
let socket: HostSignallingSocket;
let seen: unknown[][];

beforeEach(async () => {
  host = installFakeHost();
  host.respond("ws_connect", () => 4);
  host.respond("ws_send", () => null);
  host.respond("ws_send_binary", () => null);
  host.respond("ws_close", () => null);
  socket = new HostSignallingSocket();
  const record: unknown[][] = [];
  seen = record;
  await socket.listen("open", (gen) => record.push(["open", gen]));
  await socket.listen("message", (gen, data) => record.push(["message", gen, data]));
  await socket.listen("binary", (gen, bytes) => record.push(["binary", gen, bytes]));
  await socket.listen("close", (gen) => record.push(["close", gen]));
  await socket.listen("error", (gen, error) => record.push(["error", gen, error]));
});

afterEach(() => {
  delete window.__skifflyHost;
});

test("every command names the connection main", async () => {
  expect(await socket.connect("ws://127.0.0.1:9/ws")).toBe(4);
  await socket.send("hello");
  await socket.sendBinary(new Uint8Array([1, 2]));
  await socket.close();
  expect(host.calls).toEqual([
    { cmd: "ws_connect", args: { id: "main", url: "ws://127.0.0.1:9/ws" } },
    { cmd: "ws_send", args: { id: "main", message: "hello" } },
    { cmd: "ws_send_binary", args: { id: "main", data: new Uint8Array([1, 2]) } },
    { cmd: "ws_close", args: { id: "main" } },
  ]);
});

test("a refused command fails with the host's text", async () => {
  host.respond("ws_send", () => {
    throw new Error("Connection closed");
  });
  await expect(socket.send("x")).rejects.toThrow("Connection closed");
});

test.each([
  ["ws-open-main", 3, ["open", 3]],
  ["ws-close-main", 3, ["close", 3]],
  ["ws-message-main", [3, "hi"], ["message", 3, "hi"]],
  ["ws-error-main", [3, "reset"], ["error", 3, "reset"]],
  ["ws-binary-main", [3, new Uint8Array([7])], ["binary", 3, new Uint8Array([7])]],
  ["ws-binary-main", [3, [7, 255]], ["binary", 3, new Uint8Array([7, 255])]],
])("the host's %s with %j reaches the page as %j", (name, payload, expected) => {
  host.emit(name, payload);
  expect(seen).toEqual([expected]);
});

test.each([
  ["ws-message-main", "hi"],
  ["ws-binary-main", [3, "not bytes"]],
  ["ws-error-main", ["3", "reset"]],
  ["ws-message-other", [3, "hi"]],
])("the host's %s with %j is dropped", (name, payload) => {
  host.emit(name, payload);
  expect(seen).toEqual([]);
});

test("a removed listener hears nothing more", async () => {
  const late: number[] = [];
  const unlisten = await socket.listen("close", (gen) => late.push(gen));
  host.emit("ws-close-main", 1);
  unlisten();
  host.emit("ws-close-main", 2);
  expect(late).toEqual([1]);
});
