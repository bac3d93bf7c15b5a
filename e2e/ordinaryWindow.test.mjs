// Where no tray host shows the icon (a desktop without a tray), nothing could bring a hidden
// window back: the window is then an ordinary application window. It stays when another
// application takes the focus, minimises, and closing it quits. With a tray the pop-up manner
// stays: focus elsewhere hides the idle window. The real host under a window manager, started
// as from a menu; the other application is a second X client mapped and focused with xdotool.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { HOST_BIN, startLogged, stop, waitFor } from "./lib/env.mjs";
import {
  DesktopHost,
  DragSource,
  SPOT,
  screenshot,
  startWindowManager,
  xdotool,
} from "./lib/desktop.mjs";
import { startTrayWatcher } from "./lib/trayWatcher.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let work, file, wm;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-window-"));
  file = join(work, "a.txt");
  writeFileSync(file, "a");
  wm = await startWindowManager();
});

after(async () => {
  await stop(wm);
  if (work) rmSync(work, { recursive: true, force: true });
});

/** Maps another application's window and gives it the focus, as a click on it would. */
async function focusElsewhere() {
  const other = await DragSource.start([file]);
  xdotool("windowactivate", "--sync", other.window.id);
  await waitFor(() => xdotool("getactivewindow") === other.window.id, {
    what: "the other application to have the focus",
  });
  return other;
}

function exitWithin(child, ms, what) {
  return Promise.race([
    child.exited,
    new Promise((r) => setTimeout(() => r(`still running ${ms / 1000} s after ${what}`), ms)),
  ]);
}

describe("the window with and without a tray", { timeout: 300000 }, () => {
  for (const withTray of [false, true]) {
    test(
      withTray
        ? "with a tray, another application taking the focus hides the idle window"
        : "without a tray, the idle window stays when another application takes the focus",
      { timeout: 120000 },
      async () => {
        const tray = withTray ? await startTrayWatcher("traywatcher-window") : null;
        const name = withTray ? "window-tray" : "window-no-tray";
        const host = await DesktopHost.start(name, { tray: withTray });
        let other;
        try {
          other = await focusElsewhere();
          if (withTray) {
            await host.waitHidden();
          } else {
            // The host looks at the focus within a quarter of a second; give it ample time.
            await sleep(3000);
            assert.equal(xdotool("getactivewindow"), other.window.id);
            assert.ok(host.window(), "the window stays on screen");
            screenshot("window-no-tray-behind-another");
          }
          host.alive();
        } finally {
          await other?.stop();
          await host.quit();
          await tray?.stop();
        }
      },
    );
  }

  test(
    "without a tray, Minimise in the header minimises the window and a second launch brings it back",
    { timeout: 120000 },
    async () => {
      const host = await DesktopHost.start("window-minimise", { tray: false });
      let second;
      try {
        screenshot("window-no-tray-header");
        // The header's first button: Minimise, then Quit.
        await host.pressButton(1);
        await waitFor(() => host.window() === null, { what: "the window to minimise" });
        // Minimised, not hidden: the window manager holds it as an icon.
        await iconifiedWindowOf(host.pid);
        host.alive();

        second = startLogged("window-second-launch", HOST_BIN, [], {
          env: { ...process.env, SKIFFLY_LOG: "info" },
        });
        assert.equal(await exitWithin(second, 30000, "it started"), 0);
        await waitFor(() => host.window(), { what: "the second launch to show the window" });
        host.alive();
      } finally {
        await stop(second);
        await host.quit();
      }
    },
  );

  test("without a tray, closing the window quits the application with code 0", async () => {
    const host = await DesktopHost.start("window-close", { tray: false });
    try {
      // The window manager's close shortcut, on our focused window.
      await host.click(...SPOT.header);
      // The shortcut goes to the focused window: the window manager gives it once the click
      // has reached it.
      const ours = host.window().id;
      await waitFor(() => xdotool("getactivewindow") === ours, {
        what: "the window to have the focus",
      });
      xdotool("key", "alt+F4");
      assert.equal(await exitWithin(host.child, 20000, "the close"), 0);
      // The log reaches its file a moment after the process has ended.
      await host.waitForLine(/\[app\] the window was closed and no tray can bring it back/);
    } finally {
      await host.quit();
    }
  });
});

/** The process's window that the window manager holds minimised (WM_STATE Iconic). */
function iconifiedWindowOf(pid) {
  return waitFor(
    () => {
      const found = spawnSync("xdotool", ["search", "--pid", String(pid)], { encoding: "utf8" });
      return found.stdout
        .split("\n")
        .filter(Boolean)
        .find((id) =>
          /window state: Iconic/.test(
            spawnSync("xprop", ["-id", id, "WM_STATE"], { encoding: "utf8" }).stdout,
          ),
        );
    },
    { what: "the minimised window" },
  );
}
