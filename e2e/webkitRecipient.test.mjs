// The WebKit engine as a recipient, through the relay (it has no WebRTC): as shipped (with
// and without service workers), with Safari 26's storage API, and with createWritable taken
// away as in the engines before it; the last two with the download worker switched off, so
// that the page falls back to private storage. Every digest is taken from the download folder; the page's text is held against it.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { sha256, waitFor, writeRandomFile as writeFile } from "./lib/env.mjs";
import { startHost } from "./lib/host.mjs";
import {
  REPORT_NAME,
  SAFARI_26_STORAGE,
  browserHome,
  drivenSharePage,
  receiveInMiniBrowser,
} from "./lib/miniBrowser.mjs";
import { startServer } from "./lib/server.mjs";
import { zipEntries } from "./lib/zip.mjs";

const MiB = 1024 * 1024;
let work, page, server, host, tree, treeFiles, single;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-e2e-webkit-"));
  tree = join(work, "tree");
  treeFiles = [
    ["empty.bin", 0],
    ["one.bin", 1],
    ["block.bin", 16384],
    ["odd.bin", 507905],
    ["over-a-mib.bin", MiB + 1],
    ["grüße ✓.txt", 4000],
    ["a/same.bin", 3000],
    ["b/same.bin", 5000],
  ].map(([path, size]) => ({ ...writeFile(join(tree, path), size), zipPath: `tree/${path}` }));
  single = writeFile(join(work, "Größe ✓.bin"), MiB + 1);
  page = drivenSharePage();
  server = await startServer({ sharePage: page.dir });
  // The Folder button's chooser answers with the tree, as if the user had chosen it there.
  host = await startHost({ env: { SKIFFLY_TEST_CHOOSER: tree } });
  await host.invoke("window.show");
});

after(async () => {
  await host?.quit();
  await server?.stop();
  if (page) rmSync(page.dir, { recursive: true, force: true });
  if (work) rmSync(work, { recursive: true, force: true });
});

/** The download folder's files once they are `expected` (or after a while, as they are). */
async function settled(downloads, expected) {
  const onDisk = () =>
    readdirSync(downloads)
      .filter((f) => f !== REPORT_NAME)
      .sort();
  await waitFor(() => JSON.stringify(onDisk()) === JSON.stringify(expected), {
    timeout: 10000,
  }).catch(() => {});
  return onDisk();
}

const byPath = (list) => [...list].sort((a, b) => (a[0] < b[0] ? -1 : 1));

/** Shares with `share()`, receives in MiniBrowser and returns the report and the folder. */
async function receive(name, share, { features, withoutWritable = false }) {
  await share();
  const link = await host.link();
  page.drive({ withoutWritable });
  const downloads = join(work, `downloads-${name}`);
  const home = browserHome(downloads);
  try {
    const report = await receiveInMiniBrowser(link, name, { features, downloads, home });
    const outcome = await host.outcome();
    return { report, outcome, downloads };
  } finally {
    rmSync(home, { recursive: true, force: true });
    await host.reset().catch((e) => console.log(`# back to the drop zone failed: ${e.message}`));
  }
}

const shapes = [
  ["as shipped", { features: [], sink: "stream" }],
  ["as shipped, without the download worker", { features: ["!ServiceWorkers"], sink: "memory" }],
  [
    "with Safari 26's storage API",
    { features: [...SAFARI_26_STORAGE, "!ServiceWorkers"], sink: "staged" },
  ],
  // This engine's backend refuses sync access handles (NotSupportedError), which the page's
  // feature test finds: it saves in memory. The access handles' own path runs in Chromium
  // (recipientDownloads.test.mjs).
  [
    "with Safari 26's storage API less createWritable",
    {
      features: [...SAFARI_26_STORAGE, "!ServiceWorkers"],
      withoutWritable: true,
      sink: "memory",
    },
  ],
];

describe("WebKit as the recipient", { timeout: 900000 }, () => {
  for (const [shape, { sink, ...options }] of shapes) {
    const name = shape.replace(/\W+/g, "-");

    test(
      `WebKit ${shape} saves a folder as one ZIP, every file whole`,
      { timeout: 180000 },
      async () => {
        const { report, outcome, downloads } = await receive(
          `${name}-folder`,
          () => host.clickButton("Folder"),
          options,
        );
        assert.equal(report.sink, sink);
        assert.equal(report.state, "done", report.text);
        assert.equal(report.text, `${treeFiles.length} files received`);
        assert.deepEqual(outcome, { sent: true });
        await waitFor(() => report.files.length === 1, { what: "one download" });
        assert.deepEqual(report.files, ["tree.zip"]);
        const entries = zipEntries(join(downloads, "tree.zip"));
        assert.ok(
          entries.every((e) => e.stored),
          "an entry was compressed",
        );
        assert.deepEqual(
          byPath(entries.map((e) => [e.path, e.size, e.sha256])),
          byPath(treeFiles.map((f) => [f.zipPath, f.size, f.sha256])),
        );
      },
    );

    test(`WebKit ${shape} saves a single file as itself`, { timeout: 120000 }, async () => {
      const { report, outcome, downloads } = await receive(
        `${name}-single`,
        () => host.choose([single.path]),
        options,
      );
      assert.equal(report.sink, sink);
      assert.equal(report.state, "done", report.text);
      assert.equal(report.text, "1 file received");
      assert.deepEqual(outcome, { sent: true });
      assert.deepEqual(await settled(downloads, [basename(single.path)]), [basename(single.path)]);
      const bytes = readFileSync(join(downloads, basename(single.path)));
      assert.deepEqual([bytes.length, sha256(bytes)], [single.size, single.sha256]);
    });
  }
});
