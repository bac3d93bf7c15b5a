// The user's own gestures on the real host, as on a desktop: a window manager runs, the host is
// started without WebDriver and shown through its tray, and files come through GTK's own file
// chooser (driven with the keyboard and mouse) or are dragged onto the window from another
// application. The share then goes to the share page in Chromium, which checks every file.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join, relative } from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import { stop, waitFor, writeRandomFile as writeFile } from "./lib/env.mjs";
import {
  DesktopHost,
  DragSource,
  SPOT,
  chooseInDialog as chooseIn,
  screenshot,
  startWindowManager,
  windowNamed,
} from "./lib/desktop.mjs";
import { startNotifications } from "./lib/notifications.mjs";
import { launchChromium, receiveShare } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";
import { startTrayWatcher } from "./lib/trayWatcher.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let work, wm, tray, notifications, server, host, browser;
let album, albumFiles, loose, drops, dropFolder, dropFolderFiles, emptyFolder, locked;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-gestures-"));
  album = join(work, "album");
  albumFiles = [
    writeFile(join(album, "2024", "a.bin"), 70000),
    writeFile(join(album, "2024", "summer", "b.bin"), 300000),
    writeFile(join(album, "cover.txt"), 1200),
    writeFile(join(album, "empty.txt"), 0),
  ];
  loose = join(work, "loose");
  // Names sorted as the chooser lists them, so that "select all" takes them in this order.
  const looseFiles = [
    writeFile(join(loose, "one.bin"), 16385),
    writeFile(join(loose, "two.bin"), 1),
    writeFile(join(loose, "zero.bin"), 0),
  ];
  drops = { files: looseFiles };
  dropFolder = join(work, "dropped");
  dropFolderFiles = [
    // In the walk's order: names compared byte by byte, "d.txt" before "deep".
    writeFile(join(dropFolder, "d.txt"), 300),
    writeFile(join(dropFolder, "deep", "er", "c.bin"), 50000),
  ];
  emptyFolder = join(work, "nothing-here");
  mkdirSync(emptyFolder);
  locked = join(work, "locked");
  writeFile(join(locked, "open.txt"), 10);
  writeFile(join(locked, "secret.txt"), 10);
  chmodSync(join(locked, "secret.txt"), 0);

  wm = await startWindowManager();
  // A desktop's tray, so that the window starts hidden and is reached through it.
  tray = await startTrayWatcher("traywatcher-gestures");
  notifications = await startNotifications();
  server = await startServer();
  host = await DesktopHost.start("host-gestures");
  browser = await launchChromium();
  screenshot("gestures-shown");
});

after(async () => {
  await browser?.close();
  await host?.quit();
  await server?.stop();
  await notifications?.stop();
  await tray?.stop();
  await stop(wm);
  if (work) rmSync(work, { recursive: true, force: true });
});

const receive = (name, link, options) => receiveShare(browser, link, name, options);

const byPath = (list) => [...list].sort((a, b) => (a[0] < b[0] ? -1 : 1));

// `diskPathOf`: where a file lands in the picked folder, when not at its shared path.
function assertAllArrived(result, originals, pathOf, diskPathOf = pathOf) {
  const expected = byPath(originals.map((f) => [pathOf(f), f.size, f.sha256]));
  assert.deepEqual(byPath(result.saved.map((f) => [f.path, f.size, f.sha256])), expected);
  const onDisk = byPath(originals.map((f) => [diskPathOf(f), f.size, f.sha256]));
  if (result.folder) assert.deepEqual(result.folder, onDisk);
  else {
    assert.deepEqual(
      result.downloaded.map((d) => d.sha256).sort(),
      originals.map((f) => f.sha256).sort(),
    );
  }
}

const chooseInDialog = (title, path, { selectAll = false } = {}) =>
  chooseIn(title, path, { selectAll, shot: `gestures-dialog-${selectAll ? "files" : "folder"}` });

function pathUnder(root) {
  return (f) => `${basename(root)}/${relative(root, f.path)}`;
}

describe("files given to the window by the user's own gestures", { timeout: 600000 }, () => {
  let mark = 0;
  afterEach(async () => {
    await host
      .backToDropZone(mark)
      .catch((e) => console.log(`# back to the drop zone: ${e.message}`));
  });

  test(
    "Folder opens GTK's folder chooser, the window stays while it is open, and the chosen nested folder arrives whole over a direct channel",
    { timeout: 150000 },
    async () => {
      mark = host.since();
      await host.click(...SPOT.folder);
      await waitFor(() => windowNamed("Choose a Folder to Share"), {
        what: "the folder chooser",
      });
      await sleep(1000);
      assert.ok(host.window(), "the window hid when focus went to its own chooser");
      await chooseInDialog("Choose a Folder to Share", album);
      const pathOf = pathUnder(album);
      assert.deepEqual(
        await host.sharedList(mark),
        albumFiles.map((f) => `${pathOf(f)} (${f.size} B)`),
      );
      const link = await host.copiedLink(mark);
      screenshot("gestures-folder-chosen");
      const result = await receive("gestures-folder", link, {
        relay: false,
        pickFolder: true,
      });
      assert.equal(result.relay, false);
      assert.deepEqual([...result.listed].sort(), albumFiles.map(pathOf).sort());
      assertAllArrived(result, albumFiles, pathOf);
      await host.waitForLine(/\[App\] All files sent/, mark, "Sent! in the window");
      screenshot("gestures-folder-sent");
    },
  );

  test(
    "Files opens GTK's chooser for several files, and the chosen files arrive through the relay",
    { timeout: 150000 },
    async () => {
      mark = host.since();
      await host.click(...SPOT.files);
      await chooseInDialog("Choose Files to Share", `${loose}/`, {
        selectAll: true,
      });
      assert.deepEqual(
        await host.sharedList(mark),
        drops.files.map((f) => `${f.name} (${f.size} B)`),
      );
      const link = await host.copiedLink(mark);
      screenshot("gestures-files-chosen");
      const result = await receive("gestures-files", link, {
        relay: true,
        pickFolder: false,
      });
      assert.equal(result.relay, true);
      assertAllArrived(result, drops.files, (f) => f.name);
      await host.waitForLine(/\[App\] All files sent/, mark, "Sent! in the window");
    },
  );

  test(
    "files and a folder dragged from another application onto the window arrive whole, direct; the window does not hide under the drag",
    { timeout: 150000 },
    async () => {
      mark = host.since();
      const given = [drops.files[0].path, dropFolder];
      const source = await DragSource.start(given);
      try {
        // A new window takes the focus (and so hides ours); the user then opens ours again.
        await host.waitHidden();
        await host.show();
        const w = host.window();
        assert.ok(w, "the window is shown");
        await source.dragTo(w.x + SPOT.dropZone[0], w.y + SPOT.dropZone[1], {
          // The drop zone is marked while the drag is over it.
          whileOver: () => screenshot("gestures-drag-over"),
        });
      } finally {
        await source.stop();
      }
      await host.waitForLine(/\[files\] a drag of files came over the window/, mark, "the drag");
      const folderPath = pathUnder(dropFolder);
      const expected = [
        `${drops.files[0].name} (${drops.files[0].size} B)`,
        ...dropFolderFiles.map((f) => `${folderPath(f)} (${f.size} B)`),
      ];
      assert.deepEqual(await host.sharedList(mark), expected);
      assert.ok(host.window(), "the window hid under the drag");
      const link = await host.copiedLink(mark);
      screenshot("gestures-dropped");
      const result = await receive("gestures-drop", link, {
        relay: false,
        pickFolder: true,
      });
      assert.equal(result.relay, false);
      const originals = [drops.files[0], ...dropFolderFiles];
      const pathOf = (f) => (f === drops.files[0] ? f.name : folderPath(f));
      // Files and a folder together land in a folder the page makes for the share.
      assertAllArrived(result, originals, pathOf, (f) => `Shared files/${pathOf(f)}`);
    },
  );

  test(
    "a folder dragged onto the window arrives whole through the relay",
    { timeout: 150000 },
    async () => {
      mark = host.since();
      const source = await DragSource.start([album]);
      try {
        // A new window takes the focus (and so hides ours); the user then opens ours again.
        await host.waitHidden();
        await host.show();
        const w = host.window();
        await source.dragTo(w.x + SPOT.dropZone[0], w.y + SPOT.dropZone[1]);
      } finally {
        await source.stop();
      }
      const pathOf = pathUnder(album);
      assert.deepEqual(
        await host.sharedList(mark),
        albumFiles.map((f) => `${pathOf(f)} (${f.size} B)`),
      );
      const link = await host.copiedLink(mark);
      const result = await receive("gestures-drop-relay", link, {
        relay: true,
        pickFolder: true,
      });
      assert.equal(result.relay, true);
      assertAllArrived(result, albumFiles, pathOf);
    },
  );

  test("an empty folder dropped on the window says so and shares nothing", async () => {
    mark = host.since();
    const source = await DragSource.start([emptyFolder]);
    try {
      // A new window takes the focus (and so hides ours); the user then opens ours again.
      await host.waitHidden();
      await host.show();
      const w = host.window();
      await source.dragTo(w.x + SPOT.dropZone[0], w.y + SPOT.dropZone[1]);
    } finally {
      await source.stop();
    }
    const line = await host.waitForLine(/\[App\] Nothing shared: (.*)$/m, mark, "the message");
    assert.equal(line[1], 'The folder "nothing-here" is empty');
    assert.doesNotMatch(host.log().slice(mark), /\[App\] Sharing/);
    screenshot("gestures-empty-folder");
  });

  test("a chosen folder with an unreadable file names it and shares nothing", async () => {
    mark = host.since();
    await host.click(...SPOT.folder);
    await chooseInDialog("Choose a Folder to Share", locked);
    const line = await host.waitForLine(/\[App\] Nothing shared: (.*)$/m, mark, "the message");
    assert.equal(line[1], 'Cannot read "locked/secret.txt": Permission denied');
    assert.doesNotMatch(host.log().slice(mark), /\[App\] Sharing/);
    screenshot("gestures-unreadable");
  });

  test("the desktop's Transfer Complete notification carries the app's icon and entry, and its Show brings the window back", async () => {
    // The shares above ended in "Sent!": their notifications went through the application.
    const done = notifications.shown().filter((n) => n.summary === "Transfer Complete");
    assert.ok(done.length >= 2, `${done.length} Transfer Complete notifications`);
    const last = done.at(-1);
    assert.equal(last.desktopEntry, "app.skiffly.desktop");
    assert.equal(last.icon || last.image, "skiffly");
    const show = last.actions.find(([, label]) => label === "Show");
    assert.ok(show, `buttons: ${JSON.stringify(last.actions)}`);
    mark = host.since();
    const source = await DragSource.start([drops.files[1].path]);
    try {
      await host.waitHidden();
    } finally {
      await source.stop();
    }
    notifications.press(last.id, show[0]);
    await waitFor(() => host.window(), { what: "Show to bring the window back" });
  });

  test("a click on another application hides the idle window; the tray brings it back", async () => {
    mark = host.since();
    const source = await DragSource.start([drops.files[1].path]);
    try {
      // A new window takes the focus (and so hides ours); the user then opens ours again.
      await host.waitHidden();
      await host.show();
      assert.ok(host.window());
      await source.click();
      await waitFor(() => host.window() === null, {
        what: "the window to hide",
      });
      screenshot("gestures-hidden");
    } finally {
      await source.stop();
    }
    await host.show();
    assert.ok(host.window());
  });
});
