// Reaching the application on any desktop: one instance per session, whose window a later
// launch shows; the window shown at start when no tray host can show the icon, with a Quit of
// its own; hidden start-up behind a tray host. The real host, started as a desktop entry would
// (no automation), on the test's private session bus.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { resolve } from "node:path";
import { describe, test } from "node:test";
import { ARTIFACTS, E2E_DIR, HOST_BIN, startLogged, stop, waitFor } from "./lib/env.mjs";
import { startTrayWatcher } from "./lib/trayWatcher.mjs";

const WIDTH = 360;
const HEIGHT = 620;
const MIDDLE = [WIDTH / 2, HEIGHT / 2];
// The header's Quit: right of the word mark, inside the panel's 16 px padding.
const QUIT_AT = [323, 40];
const START = { timeout: 60000, interval: 250 };

function python(script, args) {
  return spawnSync("/usr/bin/python3", [resolve(E2E_DIR, "lib", script), ...args.map(String)], {
    encoding: "utf8",
    maxBuffer: 16 * 1024 * 1024,
  });
}

/** The process's window as X shows it, with the alpha at its middle; null while not mapped. */
function shownWindow(pid) {
  const run = python("windowpixels.py", [pid, WIDTH, HEIGHT, MIDDLE.join(",")]);
  if (run.status === 3) return null;
  if (run.status !== 0) throw new Error(run.stderr || `windowpixels.py ended with ${run.status}`);
  const found = JSON.parse(run.stdout);
  return { window: found.window, alpha: found.pixels[0].alpha, depth: found.depth };
}

/** Waits until the window is mapped and the page has painted its panel. */
function painted(pid, what) {
  return waitFor(
    () => {
      const shown = shownWindow(pid);
      return shown && (shown.depth !== 32 || shown.alpha === 255) ? shown : null;
    },
    { ...START, what },
  );
}

function screenshot(pid, name) {
  const run = python("windowshot.py", [pid, WIDTH, HEIGHT, resolve(ARTIFACTS, `${name}.png`)]);
  assert.equal(run.status, 0, run.stderr || `windowshot.py ended with ${run.status}`);
}

/** The host as a launcher starts it; `output` gathers its log (SKIFFLY_LOG=info). */
function launch(name) {
  const child = startLogged(name, HOST_BIN, [], { env: { ...process.env, SKIFFLY_LOG: "info" } });
  child.output = "";
  const gather = (data) => (child.output += String(data));
  child.stdout.on("data", gather);
  child.stderr.on("data", gather);
  return child;
}

function exitWithin(child, ms, what) {
  return Promise.race([
    child.exited,
    new Promise((r) => setTimeout(() => r(`still running ${ms / 1000} s after ${what}`), ms)),
  ]);
}

function alive(child) {
  if (child.exitCode !== null) throw new Error(`the host ended early with ${child.exitCode}`);
}

describe("without a tray host", () => {
  for (const [situation, watcher] of [
    ["nothing on the bus shows icons", null],
    ["a tray watcher with no host registered", { noHost: true }],
  ]) {
    test(`the window shows at start when ${situation}`, { timeout: 120000 }, async () => {
      const tray = watcher && (await startTrayWatcher("traywatcher-nohost", watcher));
      const host = launch("instance-no-tray");
      try {
        await painted(host.pid, "the window to show at start");
        alive(host);
        // The line may reach us after the window does.
        await waitFor(
          () => /\[app\] started without a tray host: showing the window/.test(host.output),
          { what: `the host's line about showing its window in: ${host.output}` },
        );
        if (!watcher) screenshot(host.pid, "instance-no-tray");
      } finally {
        await stop(host);
        await tray?.stop();
      }
    });
  }

  test("the window's Quit ends the host with code 0", { timeout: 120000 }, async () => {
    const host = launch("instance-quit");
    try {
      const { window } = await painted(host.pid, "the window to show at start");
      // Clicked as a user does: the pointer moved onto the control and its button pressed.
      const click = spawnSync("/usr/bin/xdotool", [
        "mousemove",
        "--window",
        String(window),
        ...QUIT_AT.map(String),
        "click",
        "1",
      ]);
      assert.equal(click.status, 0, String(click.stderr));
      assert.equal(await exitWithin(host, 20000, "Quit"), 0);
    } finally {
      await stop(host);
    }
  });
});

describe("with a tray host", () => {
  test(
    "start-up stays hidden, the icon registers and Quick Share shows the window",
    { timeout: 120000 },
    async () => {
      const tray = await startTrayWatcher("traywatcher");
      const host = launch("instance-tray");
      try {
        await waitFor(
          () => {
            alive(host);
            return tray.registeredPids().includes(host.pid);
          },
          { ...START, what: "the host's icon to register with the tray watcher" },
        );
        await waitFor(() => /\[app\] started behind the tray icon/.test(host.output), {
          ...START,
          what: "the host to start behind the tray icon",
        });
        assert.equal(shownWindow(host.pid), null, "the window stays hidden at start");

        const menu = python("traymenu.py", [host.pid, "Quick Share"]);
        assert.equal(menu.status, 0, menu.stderr || "no tray menu with Quick Share");
        await painted(host.pid, "Quick Share to show the window");
        screenshot(host.pid, "instance-tray-quick-share");
      } finally {
        await stop(host);
        await tray.stop();
      }
    },
  );

  test("a tray host that appears after start gets the icon", { timeout: 120000 }, async () => {
    const host = launch("instance-tray-later");
    let tray;
    try {
      await painted(host.pid, "the window to show at start");
      tray = await startTrayWatcher("traywatcher-later");
      await waitFor(
        () => {
          alive(host);
          return tray.registeredPids().includes(host.pid);
        },
        { ...START, what: "the host's icon to register with the later tray watcher" },
      );
      await waitFor(() => /\[tray\] a tray host is on the session bus/.test(host.output), {
        ...START,
        what: "the host to notice the tray host",
      });
    } finally {
      await stop(host);
      await tray?.stop();
    }
  });

  test(
    "a second launch exits 0 and shows the running window, which a keyboard close had hidden",
    { timeout: 120000 },
    async () => {
      const tray = await startTrayWatcher("traywatcher-second-launch");
      const first = launch("instance-first");
      let second;
      try {
        await waitFor(() => /\[app\] started behind the tray icon/.test(first.output), {
          ...START,
          what: "the first instance to start behind the tray icon",
        });
        const menu = python("traymenu.py", [first.pid, "Quick Share"]);
        assert.equal(menu.status, 0, menu.stderr || "no tray menu with Quick Share");
        await painted(first.pid, "the first instance's window");
        // What a window manager sends on its close shortcut: the window hides, the host stays.
        const close = python("closewindow.py", [first.pid, WIDTH, HEIGHT]);
        assert.equal(close.status, 0, close.stderr);
        await waitFor(() => shownWindow(first.pid) === null, {
          ...START,
          what: "the closed window to hide",
        });
        alive(first);

        second = launch("instance-second");
        assert.equal(await exitWithin(second, 30000, "it started"), 0);
        await painted(first.pid, "the second launch to show the first instance's window");
        alive(first);
        screenshot(first.pid, "instance-second-launch");
      } finally {
        await stop(second);
        await stop(first);
        await tray.stop();
      }
    },
  );
});
