// The host's own checks: its window, its page's security, its command permissions, and an
// orderly end through the tray's Quit.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { once } from "node:events";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { after, before, describe, test } from "node:test";
import { E2E_DIR, HOST_BIN, startLogged, stop, waitFor } from "./lib/env.mjs";
import { startHost } from "./lib/host.mjs";

const { WebSocketServer } = createRequire(import.meta.url)("ws");

const WINDOW_WIDTH = 360;
const WINDOW_HEIGHT = 620;

/** The host's window as X holds it: depth, the given points' pixels, and its icons; null
 *  while the process has no such window mapped. */
function readWindow(pid, width, height, points) {
  const run = spawnSync(
    "/usr/bin/python3",
    [
      resolve(E2E_DIR, "lib/windowpixels.py"),
      String(pid),
      String(width),
      String(height),
      ...points.map(([x, y]) => `${x},${y}`),
    ],
    { encoding: "utf8", maxBuffer: 16 * 1024 * 1024 },
  );
  if (run.status === 3) return null;
  if (run.status !== 0) throw new Error(run.stderr || `windowpixels.py ended with ${run.status}`);
  return JSON.parse(run.stdout);
}

describe("the host under automation", () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(async () => {
    await host?.quit();
  });

  test("the main window exists and is hidden at start", async () => {
    assert.ok(await host.driver.getWindowHandle());
    assert.deepEqual(await host.invoke("window.is_visible"), {
      ok: true,
      value: false,
    });
    await host.invoke("window.show");
    assert.deepEqual(await host.invoke("window.is_visible"), {
      ok: true,
      value: true,
    });
    await host.screenshot("idle");
  });

  test("the window is transparent outside the panel's rounded corners", async () => {
    await host.invoke("window.show");
    const [width, height, radius] = [WINDOW_WIDTH, WINDOW_HEIGHT, 12];
    const [right, bottom] = [width - 1, height - 1];
    // Pixels outside the 12 px arcs, nearest the corner first; (2,2) is 13.4 px from the arc's
    // centre, past its edge and its antialiasing.
    const outside = [
      [0, 0],
      [1, 1],
      [2, 2],
      [4, 0],
      [0, 4],
      [right, 0],
      [right - 1, 1],
      [right - 2, 2],
      [0, bottom],
      [1, bottom - 1],
      [2, bottom - 2],
      [right, bottom],
      [right - 1, bottom - 1],
      [right - 2, bottom - 2],
    ];
    // Pixels the panel covers: its middle, its edges between the corners, and just inside
    // each arc.
    const middle = [width / 2, height / 2];
    const inside = [
      middle,
      [width / 2, 0],
      [0, height / 2],
      [right, height / 2],
      [width / 2, bottom],
      [6, 6],
      [right - 6, 6],
      [6, bottom - 6],
      [right - 6, bottom - 6],
      [radius, 0],
      [0, radius],
      [right, bottom - radius],
      [right - radius, bottom],
    ];
    const read = () => readWindow(host.pid(), width, height, [...outside, ...inside]);
    const alphaAt = (shot, [x, y]) => shot.pixels.find((p) => p.x === x && p.y === y).alpha;
    // The page paints some time after the window maps.
    const shot = await waitFor(
      () => {
        const found = read();
        return found && (found.depth !== 32 || alphaAt(found, middle) === 255) ? found : null;
      },
      {
        timeout: 15000,
        interval: 250,
        what: "the shown window's panel to be painted",
      },
    );
    assert.equal(shot.depth, 32, "the window has an alpha channel");
    for (const point of outside) {
      assert.equal(alphaAt(shot, point), 0, `alpha at (${point}), outside the corner's arc`);
    }
    for (const point of inside) {
      assert.equal(alphaAt(shot, point), 255, `alpha at (${point}), on the panel`);
    }
  });

  test("the window carries the default icon", async () => {
    await host.invoke("window.show");
    const shot = await waitFor(
      () => readWindow(host.pid(), WINDOW_WIDTH, WINDOW_HEIGHT, [[0, 0]]),
      {
        what: "the shown window",
      },
    );
    const rgba = readFileSync(resolve(E2E_DIR, "../config/icons/32x32.rgba"));
    const expected = [];
    for (let at = 0; at < rgba.length; at += 4) {
      const [r, g, b, a] = rgba.subarray(at, at + 4);
      expected.push(((a << 24) | (r << 16) | (g << 8) | b) >>> 0);
    }
    const icon = shot.icons.find((i) => i.width === 32 && i.height === 32);
    assert.ok(icon, `icons: ${shot.icons.map((i) => `${i.width}x${i.height}`)}`);
    assert.deepEqual(icon.argb, expected);
  });

  test("bytes that commands carry arrive whole and in the page's order", async () => {
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await once(server, "listening");
    const received = [];
    server.on("connection", (socket) =>
      socket.on("message", (data, binary) => received.push(binary ? Buffer.from(data) : null)),
    );
    const pattern = (size, n) =>
      Buffer.from(Array.from({ length: size }, (_, i) => (i * 31 + n) & 255));
    const sizes = [1, 0, 300000, 16384, 2 * 1024 * 1024 + 3];
    try {
      const outcome = await host.driver.executeAsyncScript(
        `const [url, sizes, done] = arguments;
         const h = window.__skifflyHost;
         const pattern = (size, n) => Uint8Array.from({ length: size }, (_, i) => (i * 31 + n) & 255);
         (async () => {
           await h.invoke("ws_connect", { id: "bytes", url });
           const sends = sizes.map((size, n) => h.invoke("ws_send_binary", { id: "bytes", data: pattern(size, n) }));
           // A view into a larger buffer sends only its own bytes.
           const whole = pattern(10, 9);
           sends.push(h.invoke("ws_send_binary", { id: "bytes", data: whole.subarray(3, 7) }));
           await Promise.all(sends);
           const refused = [];
           refused.push(await h.invoke("secret.read", { data: new Uint8Array(1) }).catch(String));
           const ask = (init) => fetch("skiffly://app/__invoke", init).then((r) => r.json());
           const headers = { "Skiffly-Key": "not-the-key", "Skiffly-Command": "window.show", "Skiffly-Bytes": "data" };
           refused.push(await ask({ method: "POST", headers, body: new Uint8Array(1) }));
           refused.push(await ask({ method: "GET" }));
           await h.invoke("ws_close", { id: "bytes" });
           return refused;
         })().then((refused) => done({ ok: true, refused }), (e) => done({ ok: false, error: String(e) }));`,
        `ws://127.0.0.1:${server.address().port}/`,
        sizes,
      );
      assert.equal(outcome.error, undefined);
      await waitFor(() => received.length >= sizes.length + 1, {
        what: "the messages",
      });
      const expected = [...sizes.map((size, n) => pattern(size, n)), pattern(10, 9).subarray(3, 7)];
      assert.equal(received.length, expected.length);
      received.forEach((got, n) => assert.ok(got?.equals(expected[n]), `message ${n} differs`));
      assert.deepEqual(outcome.refused, [
        "secret.read not allowed by ACL",
        { error: "not allowed" },
        { error: "expected a POST request" },
      ]);
    } finally {
      server.close();
    }
  });
  test("the page runs in a secure context with Web Crypto", async () => {
    assert.equal(await host.script("return window.isSecureContext"), true);
    assert.equal(await host.script("return typeof crypto.subtle?.generateKey"), "function");
  });

  test("an inline script is refused by the content policy", async () => {
    const result = await host.driver.executeAsyncScript(`
      const done = arguments[0];
      let violated = null;
      document.addEventListener("securitypolicyviolation", (e) => (violated = e.violatedDirective));
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.head.append(script);
      setTimeout(() => done({ ran: window.__inlineRan === true, violated }), 300);`);
    assert.equal(result.ran, false);
    assert.match(String(result.violated), /^script-src/);
  });

  test("the policy lets the module and inline styles run and refuses other hosts", async () => {
    const hits = [];
    const server = createServer((req, res) => {
      hits.push(req.url);
      res.end("reached");
    });
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    const outside = `http://127.0.0.1:${server.address().port}`;
    try {
      const result = await host.driver.executeAsyncScript(
        `const [outside, done] = arguments;
         const violations = [];
         document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
         const probe = document.createElement("div");
         probe.setAttribute("style", "width: 37px");
         const sheet = document.createElement("style");
         sheet.textContent = "#style-probe { height: 23px }";
         probe.id = "style-probe";
         document.head.append(sheet);
         document.body.append(probe);
         const size = [getComputedStyle(probe).width, getComputedStyle(probe).height];
         probe.remove();
         sheet.remove();
         const modules = [...document.querySelectorAll("script[src]")].map((s) => s.type);
         (async () => {
           const fetched = await fetch(outside + "/fetch").then((r) => r.text(), (e) => "refused: " + e.name);
           const socket = await new Promise((resolve) => {
             try {
               const ws = new WebSocket(outside.replace("http", "ws") + "/socket");
               ws.onopen = () => resolve("open");
               ws.onerror = () => resolve("refused");
             } catch (e) {
               resolve("refused: " + e.name);
             }
           });
           await new Promise((r) => setTimeout(r, 300));
           return { size, modules, rendered: document.getElementById("root").childElementCount, fetched, socket, violations };
         })().then(done, (e) => done({ error: String(e) }));`,
        outside,
      );
      assert.equal(result.error, undefined);
      assert.deepEqual(result.modules, ["module"]);
      assert.ok(result.rendered > 0, "the module rendered the window into #root");
      assert.deepEqual(result.size, ["37px", "23px"]);
      assert.match(result.fetched, /^refused/);
      assert.match(result.socket, /^refused/);
      assert.ok(
        result.violations.filter((d) => d.startsWith("connect-src")).length >= 2,
        `violations: ${result.violations}`,
      );
      assert.deepEqual(hits, []);
    } finally {
      server.close();
    }
  });

  test("a service that the permissions do not grant is refused", async () => {
    const reply = await host.invoke("window.set_size", {});
    assert.equal(reply.ok, false);
    assert.match(reply.error, /not allowed by ACL$/);
  });
});

test("the tray's Quit ends the host with code 0", { timeout: 60000 }, async () => {
  const child = startLogged("host-quit", HOST_BIN, []);
  try {
    const clicked = await waitFor(
      () => {
        if (child.exitCode !== null) throw new Error(`the host ended early with ${child.exitCode}`);
        const run = spawnSync(
          "/usr/bin/python3",
          [resolve(E2E_DIR, "lib/traymenu.py"), String(child.pid), "Quit"],
          {
            encoding: "utf8",
          },
        );
        if (run.status === 0) return true;
        if (run.status !== 3) throw new Error(run.stderr || `traymenu.py ended with ${run.status}`);
        return false;
      },
      {
        timeout: 15000,
        interval: 500,
        what: "the tray menu on the session bus",
      },
    );
    assert.equal(clicked, true);
    const code = await Promise.race([
      child.exited,
      new Promise((r) => setTimeout(() => r("still running 10 s after Quit"), 10000)),
    ]);
    assert.equal(code, 0);
  } finally {
    await stop(child);
  }
});
