// The window's contents are a page that runs in the web engine's own process. When that
// process dies (a crash, the system's out-of-memory killer), the window would stand empty and
// deaf: the host reloads the page and the window works again. The real host under a window
// manager; the engine's process is killed as the kernel would kill it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { stop, waitFor } from "./lib/env.mjs";
import {
  DesktopHost,
  SPOT,
  screenshot,
  startWindowManager,
  windowNamed,
  xdotool,
} from "./lib/desktop.mjs";

const CHOOSER = "Choose Files to Share";

let wm;

before(async () => {
  wm = await startWindowManager();
});

after(async () => {
  await stop(wm);
});

/** The host's web engine processes (children named WebKitWebProcess). */
function webProcesses(pid) {
  const found = spawnSync("pgrep", ["-P", String(pid), "-f", "WebKitWebProcess"], {
    encoding: "utf8",
  });
  return found.stdout.split("\n").filter(Boolean).map(Number);
}

describe("the page's engine", { timeout: 120000 }, () => {
  test("killed, it is logged and the page comes back and answers gestures", async () => {
    const host = await DesktopHost.start("engine-killed", { tray: false });
    try {
      const [engine] = webProcesses(host.pid);
      assert.ok(engine, "the host runs a web process");
      const mark = host.since();
      process.kill(engine, "SIGKILL");
      await host.waitForLine(/\[host\] the page's engine crashed; reloading/, mark);
      await host.waitForLine(
        /\[webrtc\] using the host's peer connections/,
        mark,
        "the page again",
      );
      const [again] = await waitFor(() => webProcesses(host.pid)[0] && webProcesses(host.pid), {
        what: "a new web process",
      });
      assert.notEqual(again, engine);

      // The reloaded page reaches the host: its Files button opens the chooser.
      await host.click(...SPOT.files);
      const chooser = await waitFor(() => windowNamed(CHOOSER), { what: "the chooser" });
      screenshot("engine-reloaded-chooser");
      xdotool("windowactivate", "--sync", chooser);
      xdotool("key", "Escape");
      await waitFor(() => !windowNamed(CHOOSER), { what: "the chooser to close" });
      host.alive();
      assert.ok(host.window(), "the window is still on screen");
      screenshot("engine-reloaded");
    } finally {
      await host.quit();
    }
  });
});
