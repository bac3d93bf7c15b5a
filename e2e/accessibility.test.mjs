// Every screen of the share window and of the share page is checked with axe-core, as
// assistive technology reads them: the drop zone, the link while waiting, the ring while
// sending, "Sent!" and a failure; the page's list, its end and an incomplete link. The real host
// under automation shares a folder to the share page in Chromium through the local server.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { SHARE_ORIGIN, waitFor } from "./lib/env.mjs";
import { startHost } from "./lib/host.mjs";
import { Recipient, launchChromium, relayLink } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// Large enough that the relay takes a few seconds: the ring is on screen while axe reads it.
const SENT_BYTES = 96 * 1024 * 1024;

let work, host, server, browser;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-a11y-"));
  const folder = join(work, "holiday");
  mkdirSync(folder);
  writeFileSync(join(folder, "notes.txt"), "notes");
  writeFileSync(join(folder, "video.bin"), randomBytes(SENT_BYTES));
  server = await startServer();
  host = await startHost({ env: { SKIFFLY_TEST_CHOOSER: folder } });
  browser = await launchChromium();
  await host.invoke("window.show");
});

after(async () => {
  await browser?.close();
  await host?.quit();
  await server?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** axe-core's violations on the window as it is now: rule, impact and the nodes' selectors. */
async function violations(screen) {
  const found = await host.driver.executeAsyncScript(
    `${AXE}
     const done = arguments[arguments.length - 1];
     axe.run(document, { resultTypes: ["violations"] }).then(
       (r) => done(r.violations.map((v) => ({
         rule: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")) }))),
       (e) => done([{ rule: "axe failed", impact: String(e), nodes: [] }]));`,
  );
  await host.screenshot(`a11y-${screen}`);
  return found;
}

const RUN_AXE = `axe.run(document, { resultTypes: ["violations"] }).then((r) =>
  r.violations.map((v) => ({ rule: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")) })))`;

/** The same for a page of the recipient's browser. */
async function pageViolations(recipient, screen) {
  const found = await recipient.page.evaluate(`${AXE}\n;${RUN_AXE}`);
  await recipient.screenshot(`a11y-${screen}`);
  return found;
}

const shown = (selector, what) =>
  waitFor(async () => (await host.text(selector)) !== null, { timeout: 30000, what });

describe("the share window to assistive technology", { timeout: 300000 }, () => {
  test("every screen has no axe violation", { timeout: 240000 }, async () => {
    await shown(".dropzone", "the drop zone");
    assert.deepEqual(await violations("idle"), [], "the drop zone");

    await host.clickButton("Folder");
    const link = await host.link();
    assert.deepEqual(await violations("waiting"), [], "the share link");

    const recipient = await Recipient.open(browser, relayLink(link), "a11y");
    try {
      await recipient.waitForState(["ready"]);
      assert.deepEqual(await pageViolations(recipient, "page-ready"), [], "the page's list");
      await recipient.startDownload();
      await shown(".progress-ring", "the ring");
      assert.deepEqual(await violations("sending"), [], "the ring");
      assert.deepEqual(await host.outcome(120000), { sent: true });
      await recipient.waitForState(["done"], 120000);
      assert.deepEqual(await pageViolations(recipient, "page-done"), [], "the page's end");
    } finally {
      await recipient.close();
    }
    const incomplete = await Recipient.open(browser, `${SHARE_ORIGIN}/quick`, "a11y-incomplete");
    try {
      await assert.rejects(incomplete.waitForState(["ready"], 5000), /link is incomplete/);
      assert.deepEqual(await pageViolations(incomplete, "page-incomplete"), [], "a bad link");
    } finally {
      await incomplete.close();
    }
    assert.deepEqual(await violations("sent"), [], "Sent!");

    // With the server gone a share cannot start: the failure panel.
    await host.reset();
    await server.stop();
    server = undefined;
    await host.clickButton("Folder");
    await shown(".error-message", "the failure");
    assert.deepEqual(await violations("failed"), [], "the failure");
  });
});
