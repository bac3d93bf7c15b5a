// Start at login, off until the user turns it on: the window's switch and the tray menu's item
// write and remove the XDG autostart entry in the user's config folder, and each follows the
// other. The real host with a tray under a window manager, started as from a menu.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { E2E_DIR, HOST_BIN, ROOT, stop, waitFor } from "./lib/env.mjs";
import { DesktopHost, screenshot, startWindowManager } from "./lib/desktop.mjs";
import { startTrayWatcher } from "./lib/trayWatcher.mjs";

const settings = JSON.parse(readFileSync(resolve(ROOT, "config/settings.local.json"), "utf8"));
// The switch, left of the word mark in the header.
const SWITCH = [60, 40];

let config, wm, tray;

before(async () => {
  config = mkdtempSync(join(tmpdir(), "skiffly-config-"));
  wm = await startWindowManager();
  tray = await startTrayWatcher("traywatcher-autostart");
});

after(async () => {
  await tray?.stop();
  await stop(wm);
  if (config) rmSync(config, { recursive: true, force: true });
});

test(
  "the window's switch and the tray's item turn starting at login on and off",
  { timeout: 120000 },
  async () => {
    const entry = join(config, "autostart", `${settings.identifier}.desktop`);
    const host = await DesktopHost.start("host-autostart", {
      unprivileged: false,
      env: { XDG_CONFIG_HOME: config },
    });
    try {
      assert.equal(existsSync(entry), false, "off by default");
      await host.click(...SWITCH);
      await waitFor(() => existsSync(entry), { what: "the autostart entry" });
      const text = readFileSync(entry, "utf8");
      assert.match(text, /^\[Desktop Entry\]\nType=Application\nName=Skiffly\n/);
      // It starts this very executable.
      assert.ok(text.includes(`\nExec=${realpathSync(HOST_BIN)}\n`), text);
      screenshot("autostart-on");

      await host.click(...SWITCH);
      await waitFor(() => !existsSync(entry), { what: "the entry to go" });

      // From the tray's menu; the window's switch follows.
      const menu = spawnSync(
        "/usr/bin/python3",
        [resolve(E2E_DIR, "lib/traymenu.py"), String(host.pid), "Start at Login"],
        { encoding: "utf8" },
      );
      assert.equal(menu.status, 0, menu.stderr);
      await waitFor(() => existsSync(entry), { what: "the entry from the tray" });
      await host.waitForLine(/\[autostart\] start at login on/, 0, "the tray's change");
      const mark = host.since();
      // The switch now reads on: a click turns it off.
      await host.click(...SWITCH);
      await waitFor(() => !existsSync(entry), { what: "the entry to go again" });
      await host.waitForLine(/\[autostart\] start at login off/, mark, "the switch's change");
    } finally {
      await host.quit();
    }
  },
);
