// Whole shares: files chosen in the real host's window, received by the share page in
// Chromium through the local server, and compared byte for byte by SHA-256.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join, relative } from "node:path";
import { after, before, describe, test } from "node:test";
import { SHARE_ORIGIN, sha256, waitFor } from "./lib/env.mjs";
import { startHost } from "./lib/host.mjs";
import { startNotifications } from "./lib/notifications.mjs";
import { Recipient, launchChromium, relayLink } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";

const MiB = 1024 * 1024;
let work, host, server, notifications, browser;
let threeFiles, folder, folderFiles;

function writeFile(path, size) {
  const bytes = randomBytes(size);
  writeFileSync(path, bytes);
  return { path, name: basename(path), size, sha256: sha256(bytes) };
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-e2e-"));
  threeFiles = [
    writeFile(join(work, "empty.bin"), 0),
    writeFile(join(work, "one-chunk-and-a-byte.bin"), 16385),
    writeFile(join(work, "three-mib.bin"), 3 * MiB),
  ];
  folder = join(work, "album");
  mkdirSync(join(folder, "2024", "summer"), { recursive: true });
  folderFiles = [
    writeFile(join(folder, "cover.txt"), 1200),
    writeFile(join(folder, "2024", "a.bin"), 70000),
    writeFile(join(folder, "2024", "summer", "b.bin"), 300000),
  ];
  notifications = await startNotifications();
  server = await startServer();
  // The Folder button's chooser answers with the album, as if the user had chosen it there;
  // gestures.test.mjs drives GTK's real dialog.
  host = await startHost({ env: { SKIFFLY_TEST_CHOOSER: folder } });
  browser = await launchChromium();
  // A shown window renders and runs its timers at full rate.
  await host.invoke("window.show");
});

after(async () => {
  await browser?.close();
  await host?.quit();
  await server?.stop();
  await notifications?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

/**
 * Shares `paths` (or, with `folder`, the folder the host's chooser answers with) and receives
 * them in Chromium.
 */
async function shareAndReceive(name, paths, { relay, folder = false, pickFolder = false }) {
  if (folder) await host.clickButton("Folder");
  else await host.choose(paths);
  const link = await host.link();
  const windowList = await host.script(
    "return [...document.querySelectorAll('.file-name')].map((e) => e.textContent)",
  );
  await host.screenshot(`${name}-waiting`);
  const recipient = await Recipient.open(browser, relay ? relayLink(link) : link, name, {
    pickFolder,
  });
  try {
    await recipient.waitForState(["ready"]);
    await recipient.screenshot("list");
    const received = await recipient.downloadAll();
    await recipient.screenshot("done");
    const outcome = await host.outcome();
    await host.screenshot(`${name}-outcome`);
    return {
      ...received,
      windowList,
      folder: pickFolder ? await recipient.folderContents() : undefined,
      listed: await recipient.files(),
      relay: await recipient.relay(),
      outcome,
    };
  } finally {
    await recipient.close();
  }
}

/** After each share: the window back at its drop zone for the next test. */
function backToDropZone() {
  return host.reset().catch((e) => console.log(`# back to the drop zone failed: ${e.message}`));
}

function assertReceived(result, originals, pathOf = (file) => file.name) {
  assert.deepEqual(result.outcome, { sent: true });
  assert.deepEqual(
    result.saved.map((f) => [f.path, f.size, f.sha256]),
    originals.map((f) => [pathOf(f), f.size, f.sha256]),
  );
  // The downloads themselves hold the same bytes.
  assert.deepEqual(
    result.downloaded.map((d) => d.sha256).sort(),
    originals.map((f) => f.sha256).sort(),
  );
}

describe("a share from the host's window to the share page", { timeout: 420000 }, () => {
  test("a link without its fragment shows that it is incomplete", async () => {
    const recipient = await Recipient.open(browser, `${SHARE_ORIGIN}/quick`, "no-fragment");
    try {
      await assert.rejects(recipient.waitForState(["ready"], 5000), /link is incomplete/);
    } finally {
      await recipient.close();
    }
  });

  test(
    "three files (0 B, 16385 B, 3 MiB) arrive whole over a direct data channel",
    { timeout: 120000 },
    async (t) => {
      t.after(backToDropZone);
      const result = await shareAndReceive(
        "direct",
        threeFiles.map((f) => f.path),
        { relay: false },
      );
      assert.equal(result.relay, false, "the files came through the relay, not directly");
      assertReceived(result, threeFiles);
    },
  );

  test(
    "the window's ring fills to 100 % and marks each file done in turn",
    { timeout: 120000 },
    async (t) => {
      t.after(backToDropZone);
      const files = ["first", "second", "third"].map((name) =>
        writeFile(join(work, `${name}.bin`), 6 * MiB),
      );
      // Everything the window shows of the transfer, as it reaches the screen.
      await host.script(`
        const seen = (window.__ringSeen = []);
        new MutationObserver(() => {
          const text = document.querySelector(".progress-text")?.textContent;
          if (text === undefined) return;
          const marks = [...document.querySelectorAll(".file-list > div")].map((e) => e.className);
          const last = seen[seen.length - 1];
          const shot = { text, marks: marks.join(",") };
          if (!last || last.text !== shot.text || last.marks !== shot.marks) seen.push(shot);
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      `);
      const result = await shareAndReceive(
        "ring",
        files.map((f) => f.path),
        { relay: false },
      );
      assertReceived(result, files);
      const seen = await host.script("return window.__ringSeen");
      const percents = seen.map((s) => Number.parseInt(s.text, 10));
      assert.ok(
        percents.every((p, i) => i === 0 || p >= percents[i - 1]),
        `the ring went back: ${percents.join(" ")}`,
      );
      assert.equal(seen.at(-1).text, "100%");
      assert.ok(percents.filter((p) => p > 0 && p < 100).length >= 3, `${percents.join(" ")}`);
      // Each file was the one being sent in turn, the ones before it marked done.
      const marks = [...new Set(seen.map((s) => s.marks))];
      assert.deepEqual(
        marks.filter((m) => m.includes("active")),
        [
          "file-item active,file-item,file-item",
          "file-item done,file-item active,file-item",
          "file-item done,file-item done,file-item active",
        ],
      );
    },
  );

  test(
    "the same files arrive whole through the relay when the link forces it",
    { timeout: 90000 },
    async (t) => {
      t.after(backToDropZone);
      const result = await shareAndReceive(
        "relay",
        threeFiles.map((f) => f.path),
        { relay: true },
      );
      assert.equal(result.relay, true);
      assertReceived(result, threeFiles);
    },
  );

  test(
    "a folder's nested files arrive with their relative paths",
    { timeout: 90000 },
    async (t) => {
      t.after(backToDropZone);
      const pathOf = (f) => `album/${relative(folder, f.path)}`;
      const result = await shareAndReceive("folder", [], {
        relay: true,
        folder: true,
        pickFolder: true,
      });
      assert.deepEqual([...result.listed].sort(), folderFiles.map(pathOf).sort());
      // The window listed what the host's walk found, in path order, by path in the folder.
      assert.deepEqual(result.windowList, [
        "album/2024/a.bin",
        "album/2024/summer/b.bin",
        "album/cover.txt",
      ]);
      assert.deepEqual(result.outcome, { sent: true });
      // The sender's order may be the folder's own; every file is there, whole, with its path.
      const byPath = (list) => [...list].sort((a, b) => (a[0] < b[0] ? -1 : 1));
      const expected = byPath(folderFiles.map((f) => [pathOf(f), f.size, f.sha256]));
      assert.deepEqual(byPath(result.saved.map((f) => [f.path, f.size, f.sha256])), expected);
      // What the recipient's folder holds, read back from it.
      assert.deepEqual(result.folder, expected);
    },
  );

  test(
    "the sender reaches Sent! and shows the Transfer Complete notification",
    { timeout: 90000 },
    async (t) => {
      t.after(backToDropZone);
      const before = notifications.shown().length;
      const files = threeFiles.slice(0, 2);
      const result = await shareAndReceive(
        "notify",
        files.map((f) => f.path),
        { relay: true },
      );
      assertReceived(result, files);
      const shown = await waitFor(
        () =>
          notifications
            .shown()
            .slice(before)
            .find((n) => n.summary === "Transfer Complete"),
        { what: "the Transfer Complete notification" },
      );
      assert.equal(shown.body, "2 files sent");
      assert.equal(shown.app, "Skiffly");
      // Under automation no application holds our name: straight to the service, with the
      // application's icon and entry, and no button that nothing would hear.
      assert.equal(shown.icon, "skiffly");
      assert.equal(shown.desktopEntry, "app.skiffly.desktop");
      assert.deepEqual(shown.actions, []);
    },
  );

  test(
    "a share after the signalling server was stopped and started again works",
    { timeout: 90000 },
    async (t) => {
      t.after(backToDropZone);
      await server.stop();
      // The host's page sees its connection close and fails to reconnect meanwhile.
      await new Promise((r) => setTimeout(r, 2500));
      server = await startServer();
      const files = threeFiles.slice(1, 2);
      const result = await shareAndReceive(
        "restart",
        files.map((f) => f.path),
        { relay: true },
      );
      assertReceived(result, files);
    },
  );

  test(
    "a recipient who cancels leaves the sender with User canceled",
    { timeout: 90000 },
    async (t) => {
      t.after(backToDropZone);
      await host.choose([threeFiles[2].path]);
      const link = await host.link();
      const recipient = await Recipient.open(browser, relayLink(link), "cancel");
      try {
        await recipient.waitForState(["ready"]);
        await recipient.cancel();
        await recipient.screenshot("canceled");
        assert.deepEqual(await host.outcome(), { error: "User canceled" });
        await host.screenshot("cancel-outcome");
      } finally {
        await recipient.close();
      }
    },
  );

  test(
    "the window shows Connecting, then the transfer, which the recipient cancels midway",
    { timeout: 120000 },
    async (t) => {
      t.after(backToDropZone);
      // Large enough that the host's own sender is still at it when the recipient cancels.
      const big = writeFile(join(work, "big.bin"), 400 * MiB);
      await host.choose([big.path]);
      const link = await host.link();
      const recipient = await Recipient.open(browser, relayLink(link), "midway", {
        holdRelayRequest: true,
      });
      try {
        // The recipient's candidates have arrived; its relay request is held back.
        await waitFor(() => recipient.holdsRelayRequest(), {
          what: "the relay request",
        });
        await waitFor(async () => (await host.text(".share-status")) === "Connecting...", {
          what: "the window to show Connecting...",
        });
        await host.screenshot("connecting");
        assert.equal(await host.text(".share-status"), "Connecting...");

        recipient.releaseRelayRequest();
        await recipient.waitForState(["ready"]);
        await recipient.startDownload();
        await recipient.waitForState(["receiving"]);
        const percent = await waitFor(
          async () => {
            const text = await host.text(".progress-text");
            return text !== null && text !== "0%" && text !== "100%" ? text : null;
          },
          {
            interval: 100,
            what: "the window to show the transfer under way",
          },
        );
        await host.screenshot("transferring");
        assert.equal(await host.text(".transfer-status"), "Sending...");
        assert.match(percent, /^\d+%$/);

        await recipient.cancel();
        assert.deepEqual(await host.outcome(), { error: "User canceled" });
        await host.screenshot("midway-cancel-outcome");
      } finally {
        await recipient.close();
      }
    },
  );
});
