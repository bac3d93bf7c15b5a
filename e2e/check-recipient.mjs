// The recipient in scripts/check-server-package: the share page as a packaged server serves
// it, in headless Chromium, receives the share that the page's own sender
// (page/check/relaySender.check.ts) published, through that server's relay, and checks every
// file by SHA-256. The page was built with the release profile's signalling address; its
// WebSocket is carried to the packaged server instead.
// Environment: SKIFFLY_CHECK_DIR (the hand-over folder), SKIFFLY_CHECK_SERVER (ws://ADDRESS).
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "./lib/env.mjs";
import { Recipient, launchChromium } from "./lib/recipient.mjs";

const dir = process.env.SKIFFLY_CHECK_DIR;
const server = process.env.SKIFFLY_CHECK_SERVER;
if (!dir || !server) throw new Error("SKIFFLY_CHECK_DIR and SKIFFLY_CHECK_SERVER must be set");

const link = await waitFor(
  () => existsSync(join(dir, "link")) && readFileSync(join(dir, "link"), "utf8"),
  { timeout: 120000, what: "the sender's link" },
);
const offered = JSON.parse(readFileSync(join(dir, "files.json"), "utf8"));
// The share page from the packaged server, with the relay forced (the sender has no WebRTC).
const page = `${server.replace(/^ws/, "http")}/quick?relay=1${new URL(link).hash}`;

const browser = await launchChromium();
try {
  const recipient = await Recipient.open(browser, page, "packaged-server", { socketsTo: server });
  try {
    await recipient.waitForState(["ready"], 60000);
    assert.deepEqual(
      await recipient.files(),
      offered.map((f) => f.name),
    );
    const { saved, downloaded } = await recipient.downloadAll(150000);
    assert.equal(await recipient.relay(), true, "the files did not come through the relay");
    assert.deepEqual(
      saved.map((f) => [f.path, f.size, f.sha256]),
      offered.map((f) => [f.name, f.size, f.sha256]),
    );
    assert.deepEqual(downloaded.map((d) => d.sha256).sort(), offered.map((f) => f.sha256).sort());
    await recipient.screenshot("done");
    // An open page stays until the sender has heard that the last file arrived.
    await waitFor(() => existsSync(join(dir, "sent")), { timeout: 60000, what: "the sender" });
    console.log(`the share page in Chromium received ${saved.length} files whole`);
  } finally {
    await recipient.close();
  }
} finally {
  await browser.close();
}
