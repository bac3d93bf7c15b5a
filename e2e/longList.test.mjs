// A share whose file list is long: 300 files with long non-ASCII names, so that each piece of
// the list is far above 64 KiB once sealed. Received by the share page in Chromium, directly
// and through the relay, every file compared by SHA-256.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { sha256 } from "./lib/env.mjs";
import { startHost } from "./lib/host.mjs";
import { startNotifications } from "./lib/notifications.mjs";
import { Recipient, launchChromium, relayLink } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";

const COUNT = 300;
const EMOJI = ["🚀", "🌍", "🎉", "📦", "✨", "🦊", "🍉", "🎈", "🧭", "🌊"];
const CJK = "文件共享测试名";
let work, host, server, notifications, browser, files;

/** About 50 characters, mostly emoji, and unique: `index` in emoji digits and in numerals. */
function nameOf(index) {
  const digits = String(index).padStart(3, "0");
  const counted = [...digits].map((d) => EMOJI[Number(d)]).join("");
  const filler = Array.from({ length: 32 }, (_, i) => EMOJI[(index + i) % EMOJI.length]).join("");
  return `${counted}${filler}${CJK}-${digits}.txt`;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-e2e-list-"));
  files = Array.from({ length: COUNT }, (_, index) => {
    const name = nameOf(index);
    const bytes = randomBytes(50 + ((index * 37) % 1500));
    const path = join(work, name);
    writeFileSync(path, bytes);
    return { path, name, size: bytes.length, sha256: sha256(bytes) };
  });
  notifications = await startNotifications();
  server = await startServer();
  host = await startHost();
  browser = await launchChromium();
  await host.invoke("window.show");
});

after(async () => {
  await browser?.close();
  await host?.quit();
  await server?.stop();
  await notifications?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function shareAll(label, relay) {
  await host.choose(files.map((f) => f.path));
  const link = await host.link();
  const recipient = await Recipient.open(browser, relay ? relayLink(link) : link, label, {
    pickFolder: true,
  });
  try {
    await recipient.waitForState(["ready"], 90000);
    await recipient.screenshot("list");
    const listed = await recipient.files();
    const { saved } = await recipient.downloadAll(300000);
    await recipient.screenshot("done");
    const outcome = await host.outcome(120000);
    await host.screenshot(`${label}-outcome`);
    return {
      listed,
      saved,
      folder: await recipient.folderContents(),
      relay: await recipient.relay(),
      outcome,
    };
  } finally {
    await recipient.close();
  }
}

function assertAllArrived(result) {
  assert.deepEqual(result.outcome, { sent: true });
  assert.deepEqual(
    result.listed,
    files.map((f) => f.name),
  );
  const expected = files.map((f) => [f.name, f.size, f.sha256]);
  assert.deepEqual(
    result.saved.map((f) => [f.path, f.size, f.sha256]),
    expected,
  );
  const byName = (list) => [...list].sort((a, b) => (a[0] < b[0] ? -1 : 1));
  // On disk, loose files land in a folder the page makes for the share.
  const onDisk = expected.map(([name, ...rest]) => [`Shared files/${name}`, ...rest]);
  assert.deepEqual(result.folder, byName(onDisk));
}

describe("a share of 300 files with long non-ASCII names", { timeout: 900000 }, () => {
  test("the list's names are long enough that a sealed piece is far above 64 KiB", () => {
    const text = JSON.stringify(
      files.map((f) => ({ relativePath: f.name, name: f.name, size: f.size, type: "text/plain" })),
    );
    // List pieces hold 60000 code units; these names take about 2 UTF-8 bytes per unit.
    assert.ok(text.length > 60000, `the list is ${text.length} code units`);
    assert.ok(Buffer.byteLength(text.slice(0, 60000)) > 100000);
    for (const f of files) assert.ok([...f.name].length >= 48 && [...f.name].length <= 52);
  });

  test("arrives whole over a direct data channel", { timeout: 420000 }, async (t) => {
    t.after(() => host.reset().catch(() => {}));
    const result = await shareAll("long-list-direct", false);
    assert.equal(result.relay, false, "the files came through the relay, not directly");
    assertAllArrived(result);
  });

  test("arrives whole through the relay", { timeout: 420000 }, async (t) => {
    t.after(() => host.reset().catch(() => {}));
    const result = await shareAll("long-list-relay", true);
    assert.equal(result.relay, true);
    assertAllArrived(result);
  });
});
