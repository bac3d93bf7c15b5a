// Browsers without folder access receive a nested folder as one ZIP streamed to the download
// folder: Chromium and Firefox ESR through the download worker, Chromium also through private
// storage written from a worker (its sync access handles). Every path and digest is read from
// the archive on disk. A download folder too small for the share ends it with the reason on
// both ends and leaves nothing of it behind.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { sha256, waitFor } from "./lib/env.mjs";
import { launchFirefox, receiveInFirefox, withDefaultRoute } from "./lib/firefox.mjs";
import { startHost } from "./lib/host.mjs";
import { Recipient, launchChromium, relayLink } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";
import { zipEntries } from "./lib/zip.mjs";

const MiB = 1024 * 1024;
let work, server, host, album, albumFiles, big;

function writeFile(path, size) {
  mkdirSync(dirname(path), { recursive: true });
  const bytes = randomBytes(size);
  writeFileSync(path, bytes);
  return { path, size, sha256: sha256(bytes) };
}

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
