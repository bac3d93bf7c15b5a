import { afterEach, describe, expect, test } from "vitest";
import { invoke, listen } from "./bridge";
import { toBytes } from "./bytes";
import { installFakeHost } from "./testing/fakeHost";

afterEach(() => {
  delete window.__skifflyHost;
});

describe("commands", () => {
  test("a command resolves with the host's reply and passes its arguments", async () => {
    const host = installFakeHost().respond("ws_connect", (args) => (args.id === "main" ? 7 : -1));
    await expect(invoke("ws_connect", { id: "main", url: "ws://x" })).resolves.toBe(7);
    expect(host.calls).toEqual([{ cmd: "ws_connect", args: { id: "main", url: "ws://x" } }]);
  });

  test("a failing command rejects with an Error whose message is the host's text", async () => {
    const host = installFakeHost();
    window.__skifflyHost = {
      invoke: () => Promise.reject("Connection not found"),
      setEventHandler: host.setEventHandler.bind(host),
    };
    const failure = invoke("ws_send_binary", { id: "x", data: new Uint8Array(1) });
    await expect(failure).rejects.toBeInstanceOf(Error);
    await expect(failure).rejects.toThrow(/^Connection not found$/);
  });

  test("without a host a command rejects instead of throwing", async () => {
    const pending = invoke("app.version");
    await expect(pending).rejects.toThrow("Host bridge is not available");
  });
});

describe("events", () => {
  test("handlers receive the events of their name, in emission order", async () => {
    const host = installFakeHost();
    const seen: string[] = [];
    await listen("ws-open-main", (p) => seen.push(`open ${p}`));
    await listen("ws-message-main", (p) => seen.push(`message ${(p as unknown[])[1]}`));
    await listen("ws-message-main", (p) => seen.push(`second ${(p as unknown[])[1]}`));
    host.emit("ws-open-main", 0);
    host.emit("ws-message-main", [0, "a"]);
    host.emit("other-event", 1);
    host.emit("ws-message-main", [0, "b"]);
    expect(seen).toEqual(["open 0", "message a", "second a", "message b", "second b"]);
  });

  test("one dispatcher is registered with the host however many listeners there are", async () => {
    const host = installFakeHost();
    let registrations = 0;
    const setEventHandler = host.setEventHandler.bind(host);
    host.setEventHandler = (handler) => {
      registrations++;
      setEventHandler(handler);
    };
    await listen("a", () => {});
    await listen("b", () => {});
    expect(registrations).toBe(1);
  });

  test("an unlistened handler gets nothing more, and others keep theirs", async () => {
    const host = installFakeHost();
    const first: unknown[] = [];
    const second: unknown[] = [];
    const handler = (p: unknown) => first.push(p);
    const unlistenFirst = await listen("tick", handler);
    await listen("tick", (p) => second.push(p));
    // The same function listened twice is two listeners, removed one at a time.
    const unlistenAgain = await listen("tick", handler);
    host.emit("tick", 1);
    unlistenFirst();
    host.emit("tick", 2);
    unlistenAgain();
    unlistenAgain();
    host.emit("tick", 3);
    expect(first).toEqual([1, 1, 2]);
    expect(second).toEqual([1, 2, 3]);
  });

  test("a handler that throws does not keep the event from the next handler", async () => {
    const host = installFakeHost();
    const seen: unknown[] = [];
    await listen("tick", () => {
      throw new Error("boom");
    });
    await listen("tick", (p) => seen.push(p));
    host.emit("tick", 5);
    expect(seen).toEqual([5]);
  });

  test("a new host gets its own dispatcher", async () => {
    installFakeHost();
    await listen("tick", () => {});
    const second = installFakeHost();
    const seen: unknown[] = [];
    await listen("tick", (p) => seen.push(p));
    expect(second.hasEventHandler).toBe(true);
    second.emit("tick", 9);
    expect(seen).toEqual([9]);
  });
});

describe("bytes from the host", () => {
  test.each([
    ["a Uint8Array", new Uint8Array([1, 2, 255]), [1, 2, 255]],
    ["an array of numbers", [1, 2, 255], [1, 2, 255]],
    ["an ArrayBuffer", new Uint8Array([9]).buffer, [9]],
    ["an empty array", [], []],
  ])("%s is read as bytes", (_name, payload, expected) => {
    expect(Array.from(toBytes(payload) ?? [-1])).toEqual(expected);
  });

  test.each([
    ["text", "abc"],
    ["a number", 4],
    ["null", null],
  ])("%s holds no bytes", (_n, v) => {
    expect(toBytes(v)).toBeNull();
  });

  test("a Uint8Array is used as it is, without a copy", () => {
    const bytes = new Uint8Array(4);
    expect(toBytes(bytes)).toBe(bytes);
  });
});
