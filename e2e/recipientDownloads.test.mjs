// Browsers without folder access receive a nested folder as one ZIP streamed to the download
// folder: Chromium and Firefox ESR through the download worker, Chromium also through private
// storage written from a worker (its sync access handles). Every path and digest is read from
// the archive on disk. A download folder too small for the share ends it with the reason on
// both ends and leaves nothing of it behind. Where private storage is the way to save, a share
// larger than the browser's quota is refused before its first byte, and a disk that fills
// midway ends the share with the reason on both ends and nothing staged left.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { ARTIFACTS, SHARE_ORIGIN, waitFor, writeRandomFile as writeFile } from "./lib/env.mjs";
import { launchFirefox, receiveInFirefox, withDefaultRoute } from "./lib/firefox.mjs";
import { startHost } from "./lib/host.mjs";
import { chromium } from "playwright-core";
import { CHROMIUM_ARGS, Recipient, launchChromium, relayLink } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";
import { zipEntries } from "./lib/zip.mjs";

const MiB = 1024 * 1024;
let work, server, host, album, albumFiles, big;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-e2e-downloads-"));
  album = join(work, "album");
  albumFiles = [
    ["cover.txt", 1200],
    ["2024/summer/same.bin", 70000],
    ["2025/same.bin", 300000],
    ["2025/winter/empty.bin", 0],
    ["notes ✓.txt", MiB + 1],
  ].map(([path, size]) => ({ ...writeFile(join(album, path), size), zipPath: `album/${path}` }));
  big = writeFile(join(work, "big.bin"), 6 * MiB);
  server = await startServer();
  // The Folder button's chooser answers with the album, as if the user had chosen it there.
  host = await startHost({ env: { SKIFFLY_TEST_CHOOSER: album } });
  await host.invoke("window.show");
});

after(async () => {
  await host?.quit();
  await server?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const byPath = (list) => [...list].sort((a, b) => (a[0] < b[0] ? -1 : 1));
const expectedAlbum = () => byPath(albumFiles.map((f) => [f.zipPath, f.size, f.sha256]));

function assertAlbumZip(entries) {
  assert.ok(
    entries.every((e) => e.stored),
    "an entry was compressed",
  );
  assert.deepEqual(byPath(entries.map((e) => [e.path, e.size, e.sha256])), expectedAlbum());
}

describe("a nested folder in browsers without folder access", { timeout: 600000 }, () => {
  let browser;
  before(async () => {
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
  });

  const chromiumCases = [
    ["through the download worker", {}, "stream"],
    [
      "through private storage written by a worker, without createWritable",
      { withoutServiceWorkers: true, withoutWritable: true },
      "staged-sync",
    ],
  ];
  for (const [how, options, sink] of chromiumCases) {
    test(`Chromium receives the folder as one ZIP ${how}`, { timeout: 150000 }, async () => {
      await host.clickButton("Folder");
      const name = `zip-${sink}`;
      const recipient = await Recipient.open(browser, relayLink(await host.link()), name, options);
      try {
        await recipient.waitForState(["ready"]);
        const result = await recipient.downloadAll();
        await recipient.screenshot("done");
        assert.equal(result.sink, sink);
        assert.deepEqual(await host.outcome(), { sent: true });
        assert.deepEqual(
          result.archives.map((a) => a.name),
          ["album.zip"],
        );
        assertAlbumZip(result.archives[0].entries);
        assert.equal(
          await recipient.page.$eval("#status", (s) => s.textContent),
          `${albumFiles.length} files received`,
        );
      } finally {
        await recipient.close();
        await host.reset();
      }
    });
  }
});

describe("Firefox ESR without folder access", { timeout: 300000 }, () => {
  let removeRoute;
  before(() => {
    removeRoute = withDefaultRoute();
  });
  after(() => removeRoute?.());

  test(
    "Firefox receives the folder as one ZIP through the download worker",
    { timeout: 150000 },
    async () => {
      const firefox = await launchFirefox({ webRtc: false });
      try {
        await host.clickButton("Folder");
        const result = await receiveInFirefox(firefox.browser, await host.link(), "zip");
        assert.equal(result.sink, "stream");
        assert.equal(result.text, `${albumFiles.length} files received`);
        assert.deepEqual(await host.outcome(), { sent: true });
        const onDisk = () => readdirSync(firefox.downloads);
        await waitFor(() => onDisk().join() === "album.zip", { what: "album.zip alone" }).catch(
          () => {},
        );
        assert.deepEqual(onDisk(), ["album.zip"]);
        assertAlbumZip(zipEntries(join(firefox.downloads, "album.zip")));
      } finally {
        await firefox.close();
        await host.reset();
      }
    },
  );
});

describe("a download folder without room for the share", { timeout: 300000 }, () => {
  let full, browser;
  before(async () => {
    full = mkdtempSync(join(tmpdir(), "skiffly-full-"));
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=2m", "tmpfs", full]);
    browser = await launchChromium({ downloadsPath: full });
  });
  after(async () => {
    await browser?.close();
    if (full) {
      execFileSync("umount", [full]);
      rmSync(full, { recursive: true, force: true });
    }
  });

  test(
    "ends the share with the reason on both ends and leaves no part of the file",
    { timeout: 150000 },
    async () => {
      await host.choose([big.path]);
      const recipient = await Recipient.open(browser, relayLink(await host.link()), "disk-full");
      try {
        await recipient.waitForState(["ready"]);
        await recipient.startDownload();
        await recipient.page.waitForSelector('#status[data-state="error"]', { timeout: 60000 });
        await recipient.screenshot("error");
        const reason = await recipient.page.$eval("#status", (s) => s.textContent);
        assert.match(reason, /^The browser stopped saving big\.bin: .*disk is full\.$/);
        assert.deepEqual(await host.outcome(), { error: reason });
        await host.screenshot("disk-full-outcome");
        await waitFor(() => readdirSync(full).length === 0, {
          what: "an empty download folder",
        }).catch(() => {});
        assert.deepEqual(readdirSync(full), []);
      } finally {
        await recipient.close();
        await host.reset();
      }
    },
  );
});

/** A file of zeros that takes no room: the tests that use it never send it whole. */
function sparseFile(name, size) {
  const path = join(work, name);
  execFileSync("truncate", ["-s", String(size), path]);
  return path;
}

describe("private storage that the share does not fit", { timeout: 300000 }, () => {
  let profile, context;
  before(async () => {
    // A profile on a small disk; the download worker is blocked and the memory ceiling is
    // below the shares, so private storage is the way to save.
    profile = mkdtempSync(join(tmpdir(), "skiffly-small-profile-"));
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=64m", "tmpfs", profile]);
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      args: CHROMIUM_ARGS,
      serviceWorkers: "block",
      acceptDownloads: true,
    });
    await context.addInitScript(() => {
      window.__shareTest = { files: [] };
      Object.defineProperty(window, "showDirectoryPicker", { value: undefined });
    });
  });
  after(async () => {
    await context?.close();
    if (profile) {
      execFileSync("umount", [profile]);
      rmSync(profile, { recursive: true, force: true });
    }
  });

  /** Shares `path`, clicks Download and returns the page's error and private storage's names. */
  async function refused(path, name) {
    await host.choose([path]);
    const page = await context.newPage();
    try {
      await page.goto(relayLink(await host.link()));
      await page.waitForSelector('#status[data-state="ready"]', { timeout: 60000 });
      await page.click("#download");
      await page.waitForSelector('#status[data-state="error"]', { timeout: 90000 });
      await page.screenshot({ path: join(ARTIFACTS, `recipient-${name}.png`) });
      const reason = await page.$eval("#status", (s) => s.textContent);
      const outcome = await host.outcome();
      const saved = await page.evaluate(() => window.__shareTest.files);
      const staged = await page.evaluate(async () => {
        const names = [];
        for await (const entry of (await navigator.storage.getDirectory()).keys())
          names.push(entry);
        return names;
      });
      return { reason, outcome, saved, staged };
    } finally {
      await page.close();
      await host.reset();
    }
  }

  test(
    "a share over the quota is refused before its first byte, its size named on both ends",
    { timeout: 150000 },
    async () => {
      const page = await context.newPage();
      const { quota, usage } = await page
        .goto(`${SHARE_ORIGIN}/quick`)
        .then(() => page.evaluate(() => navigator.storage.estimate()));
      await page.close();
      const size = Math.max(quota - usage, 256 * MiB) + 64 * MiB;
      const result = await refused(sparseFile("over-quota.bin", size), "over-quota");
      assert.match(
        result.reason,
        /^This share is [\d.]+ [MG]B, but this browser lets the page store only [\d.]+ [KMG]?B more\./,
      );
      assert.deepEqual(result.outcome, { error: result.reason });
      assert.deepEqual([result.saved, result.staged], [[], []]);
    },
  );

  test(
    "a disk that fills midway ends the share with the reason on both ends, nothing staged left",
    { timeout: 150000 },
    async () => {
      const result = await refused(sparseFile("fills-the-disk.bin", 300 * MiB), "disk-fills");
      assert.equal(
        result.reason,
        "There is no room left to save fills-the-disk.bin: the browser's storage for this page is full.",
      );
      assert.deepEqual(result.outcome, { error: result.reason });
      assert.deepEqual([result.saved, result.staged], [[], []]);
    },
  );
});
