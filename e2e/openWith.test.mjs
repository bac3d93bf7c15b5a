// Files handed to the application by name, as a terminal or a file manager's "Open With" does:
// `skiffly FILE…` while the application runs gives them to the running instance, whose window
// shows and starts a share of them as a drop does; with no instance running the application
// starts and does the same. The share then goes to the share page in Chromium, which checks
// every file. The real host under a window manager with a tray, started without WebDriver.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join, relative } from "node:path";
import { spawnSync } from "node:child_process";
import { after, afterEach, before, describe, test } from "node:test";
import {
  ARTIFACTS,
  HOST_BIN,
  startLogged,
  stop,
  waitFor,
  writeRandomFile as writeFile,
} from "./lib/env.mjs";
import { DesktopHost, screenshot, startWindowManager } from "./lib/desktop.mjs";
import { launchChromium, receiveShare } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";
import { startTrayWatcher } from "./lib/trayWatcher.mjs";

let work, wm, tray, server, browser, single, folder, folderFiles;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-open-"));
  single = writeFile(join(work, "report draft.pdf"), 70001);
  folder = join(work, "trip");
  folderFiles = [
    writeFile(join(folder, "day 1", "a.jpg"), 40000),
    writeFile(join(folder, "notes.txt"), 321),
  ];
  wm = await startWindowManager();
  tray = await startTrayWatcher("traywatcher-open");
  server = await startServer();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await tray?.stop();
  await stop(wm);
  if (work) rmSync(work, { recursive: true, force: true });
});

/** `skiffly ARGS…` as a terminal runs it, from `cwd`; its output goes to the artifacts. */
function launch(name, args, cwd) {
  return startLogged(name, HOST_BIN, args, { cwd, env: { ...process.env, SKIFFLY_LOG: "info" } });
}

function exitWithin(child, ms) {
  return Promise.race([
    child.exited,
    new Promise((r) => setTimeout(() => r(`still running after ${ms / 1000} s`), ms)),
  ]);
}

const byPath = (list) => [...list].sort((a, b) => (a[0] < b[0] ? -1 : 1));

function assertArrived(result, originals, pathOf) {
  assert.deepEqual(
    result.folder,
    byPath(originals.map((f) => [pathOf(f), f.size, f.sha256])),
    "the picked folder holds every file as sent",
  );
}

describe("files handed over by name", { timeout: 600000 }, () => {
  let host;
  afterEach(async () => {
    await host?.quit();
    host = undefined;
  });

  test(
    "a second launch with a file starts its share in the running window, and it arrives whole",
    { timeout: 150000 },
    async () => {
      host = await DesktopHost.start("open-running");
      const mark = host.since();
      // A path relative to where the command runs: the running instance lives elsewhere.
      const second = launch("open-second-file", [basename(single.path)], work);
      assert.equal(await exitWithin(second, 30000), 0);
      assert.deepEqual(await host.sharedList(mark), [`${single.name} (${single.size} B)`]);
      assert.ok(host.window(), "the window shows the share");
      const link = await host.copiedLink(mark);
      screenshot("open-running-file");
      const result = await receiveShare(browser, link, "open-file", {
        relay: false,
        pickFolder: true,
      });
      // A loose file lands in the folder the page makes for the share.
      assertArrived(result, [single], (f) => `Shared files/${f.name}`);
      await host.waitForLine(/\[App\] All files sent/, mark, "Sent! in the window");
    },
  );

  test(
    "with no instance running, `skiffly FOLDER` starts the application with the folder's share, which arrives whole through the relay",
    { timeout: 150000 },
    async () => {
      const child = launch("open-start-folder", [folder], work);
      host = new DesktopHost(child, join(ARTIFACTS, "open-start-folder.log"));
      const mark = 0;
      const pathOf = (f) => `${basename(folder)}/${relative(folder, f.path)}`;
      assert.deepEqual(
        await host.sharedList(mark),
        folderFiles.map((f) => `${pathOf(f)} (${f.size} B)`),
      );
      await waitFor(() => host.window(), { what: "the window with the share" });
      const link = await host.copiedLink(mark);
      screenshot("open-start-folder");
      const result = await receiveShare(browser, link, "open-folder", {
        relay: true,
        pickFolder: true,
      });
      assert.equal(result.relay, true);
      assertArrived(result, folderFiles, pathOf);
    },
  );

  test("--help and --version answer and exit 0; an unknown option fails with 2", () => {
    const help = spawnSync(HOST_BIN, ["--help"], { encoding: "utf8" });
    assert.equal(help.status, 0);
    assert.match(help.stdout, /^Usage: skiffly \[OPTION\]\.\.\. \[FILE\|FOLDER\]\.\.\./);
    assert.match(help.stdout, /--signalling-url URL/);
    const version = spawnSync(HOST_BIN, ["--version"], { encoding: "utf8" });
    assert.equal(version.status, 0);
    assert.match(version.stdout, /^Skiffly \d+\.\d+\.\d+\n$/);
    const unknown = spawnSync(HOST_BIN, ["--frobnicate"], { encoding: "utf8" });
    assert.equal(unknown.status, 2);
    assert.match(
      unknown.stderr,
      /unknown option --frobnicate \(skiffly --help lists the options\)/,
    );
  });
});
