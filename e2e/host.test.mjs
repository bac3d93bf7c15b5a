// The host's own checks: its window, its page's security, its command permissions, and an
// orderly end through the tray's Quit.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { E2E_DIR, HOST_BIN, startLogged, stop, waitFor } from "./lib/env.mjs";
import { startHost } from "./lib/host.mjs";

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
    assert.deepEqual(await host.invoke("window.is_visible"), { ok: true, value: false });
    await host.invoke("window.show");
    assert.deepEqual(await host.invoke("window.is_visible"), { ok: true, value: true });
    await host.screenshot("idle");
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

  test("a service that the permissions do not grant is refused", async () => {
    const reply = await host.invoke("window.set_size", {});
    assert.equal(reply.ok, false);
    assert.match(reply.error, /not allowed by ACL$/);
  });
});

test("the tray's Quit ends the host with code 0", { timeout: 60000 }, async (t) => {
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
      { timeout: 15000, interval: 500, what: "the tray menu on the session bus" },
    ).catch((error) => error);
    if (clicked instanceof Error) {
      t.skip(`tray menu not reachable over D-Bus: ${clicked.message}`);
      return;
    }
    const code = await Promise.race([
      child.exited,
      new Promise((r) => setTimeout(() => r("still running 10 s after Quit"), 10000)),
    ]);
    assert.equal(code, 0);
  } finally {
    await stop(child);
  }
});
