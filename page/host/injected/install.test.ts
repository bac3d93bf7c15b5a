// The injected host object against a stand-in for the web view's message handler and scheme.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { makeHost, type BridgeWindow } from "./install";
import type { BridgeSettings } from "./settings";

const SETTINGS: BridgeSettings = {
  key: "k3y",
  handlerName: "skiffly",
  pollCommand: "__events",
  bulkUrl: "skiffly://app/__invoke",
  keyHeader: "Skiffly-Key",
  commandHeader: "Skiffly-Command",
  bytesHeader: "Skiffly-Bytes",
  argsHeader: "Skiffly-Args",
};

interface Posted {
  key: string;
  cmd: string;
  args: Record<string, unknown>;
}

// The engine's base64 codec, which Node's typed arrays lack.
const proto = Uint8Array.prototype as unknown as { toBase64?: () => string };
const codec = Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array };
beforeEach(() => {
  proto.toBase64 = function (this: Uint8Array) {
    return Buffer.from(this).toString("base64");
  };
  codec.fromBase64 = (text) => new Uint8Array(Buffer.from(text, "base64"));
});
afterEach(() => {
  delete proto.toBase64;
  delete codec.fromBase64;
  vi.restoreAllMocks();
});

/** A web view whose commands answer through `reply` and whose polls wait for `events`. */
function webView(reply: (message: Posted) => unknown) {
  const posted: Posted[] = [];
  const polls: ((batch: unknown) => void)[] = [];
  const requests: { url: string; init: RequestInit }[] = [];
  let bulkReply: unknown = { value: null };
  const win: BridgeWindow = {
    webkit: {
      messageHandlers: {
        skiffly: {
          postMessage(message: unknown) {
            const m = message as Posted;
            if (m.cmd === SETTINGS.pollCommand)
              return new Promise((resolve) => polls.push(resolve));
            posted.push(m);
            try {
              return Promise.resolve(reply(m));
            } catch (error) {
              return Promise.reject(error instanceof Error ? error : new Error(String(error)));
            }
          },
        },
      },
    },
    fetch: (url, init) => {
      requests.push({ url: String(url), init: init ?? {} });
      return Promise.resolve(new Response(JSON.stringify(bulkReply)));
    },
  };
  return {
    win,
    posted,
    requests,
    setBulkReply: (value: unknown) => (bulkReply = value),
    /** Answers the outstanding poll with `batch`. */
    events: async (batch: unknown) => {
      await vi.waitFor(() => expect(polls.length).toBeGreaterThan(0));
      polls.shift()?.(batch);
    },
  };
}

test("a command carries the key, its arguments with bytes as base64, and returns the reply's bytes", async () => {
  const view = webView(() => ({ data: { __bytes: "AQL/" } }));
  const host = makeHost(view.win, SETTINGS);
  const reply = await host.invoke("rtc_send", { id: 3, parts: [new Uint8Array([9])] });
  expect(view.posted).toEqual([
    { key: "k3y", cmd: "rtc_send", args: { id: 3, parts: [{ __bytes: "CQ==" }] } },
  ]);
  expect(reply).toEqual({ data: new Uint8Array([1, 2, 255]) });
});

test("a refused command rejects with the host's text", async () => {
  const view = webView(() => {
    throw new Error("window.show not allowed by ACL");
  });
  const host = makeHost(view.win, SETTINGS);
  await expect(host.invoke("window.show", {})).rejects.toBe("window.show not allowed by ACL");
});

test("a command with bytes goes as the body of one keyed request, the rest in its headers", async () => {
  const view = webView(() => null);
  view.setBulkReply({ value: 7 });
  const host = makeHost(view.win, SETTINGS);
  const data = new Uint8Array([1, 2, 3]);
  expect(await host.invoke("ws_send_binary", { id: "main", data })).toBe(7);
  expect(view.posted).toEqual([]);
  const [{ url, init }] = view.requests;
  expect(url).toBe("skiffly://app/__invoke");
  expect(init.method).toBe("POST");
  expect(init.body).toBe(data);
  expect(init.headers).toEqual({
    "Skiffly-Key": "k3y",
    "Skiffly-Command": "ws_send_binary",
    "Skiffly-Bytes": "data",
    "Skiffly-Args": encodeURIComponent(JSON.stringify({ id: "main" })),
  });
  view.setBulkReply({ error: "Connection closed" });
  await expect(host.invoke("ws_send_binary", { id: "main", data })).rejects.toBe(
    "Connection closed",
  );
});

test("events that come before the page's handler wait for it, then arrive in order", async () => {
  const view = webView(() => null);
  const host = makeHost(view.win, SETTINGS);
  await view.events([
    ["ws-open-main", 0],
    ["ws-binary-main", [0, { __bytes: "AAE=" }]],
  ]);
  const seen: [string, unknown][] = [];
  await vi.waitFor(() => {
    host.setEventHandler((name, payload) => seen.push([name, payload]));
    expect(seen).toHaveLength(2);
  });
  await view.events([["ws-close-main", 0]]);
  await vi.waitFor(() => expect(seen).toHaveLength(3));
  expect(seen).toEqual([
    ["ws-open-main", 0],
    ["ws-binary-main", [0, new Uint8Array([0, 1])]],
    ["ws-close-main", 0],
  ]);
});

test("a handler that throws does not stop the events behind it", async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const view = webView(() => null);
  const host = makeHost(view.win, SETTINGS);
  const seen: string[] = [];
  host.setEventHandler((name) => {
    seen.push(name);
    if (name === "first") throw new Error("boom");
  });
  await view.events([
    ["first", null],
    ["second", null],
  ]);
  await vi.waitFor(() => expect(seen).toEqual(["first", "second"]));
  expect(console.error).toHaveBeenCalledWith("[host] event handler failed: boom");
});
