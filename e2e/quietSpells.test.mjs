// A person leaves the window alone while browsing a chooser or reading a message. WebKit drops
// the script context that it hands the page's messages in once none has come for ten seconds,
// and destroying it while the host still used it crashed the host. The real host, started as
// from a menu with a tray, is taken through two such spells in a row, as people do, several
// times over with a fresh host each time: it keeps the page's messages in one context, lives
// through every spell and goes on answering the page.
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { stop, waitFor } from "./lib/env.mjs";
import {
  DesktopHost,
  SPOT,
  chooseInDialog,
  screenshot,
  startWindowManager,
  windowNamed,
  xdotool,
} from "./lib/desktop.mjs";
import { startTrayWatcher } from "./lib/trayWatcher.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Longer than WebKit keeps an idle context (10 s, checked lazily), as in the field reports.
const CHOOSER_OPEN_MS = 13000;
const FAILED_PANEL_MS = 12000;
// The fault showed in 2 of 5 such tries; a longer run: SKIFFLY_QUIET_TRIES.
const TRIES = Number(process.env.SKIFFLY_QUIET_TRIES ?? 4);
const NEW_CONTEXT = /\[host\] the page's messages come in a new script context/g;
const CHOOSER = "Choose Files to Share";

let work, secret, wm, tray;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-quiet-"));
  secret = join(work, "secret.txt");
  writeFileSync(secret, "not for the host");
  chmodSync(secret, 0);
  wm = await startWindowManager();
  tray = await startTrayWatcher("traywatcher-quiet");
});

after(async () => {
  await tray?.stop();
  await stop(wm);
  if (work) rmSync(work, { recursive: true, force: true });
});

describe("the host through the page's quiet spells", () => {
  test(
    "a chooser left open, then the failed panel left standing, then Try Again: the host lives on and its page still gets answers",
    { timeout: TRIES * 75000 },
    async () => {
      for (let attempt = 1; attempt <= TRIES; attempt++) {
        // The engine's allocations go through malloc, which poisons what is freed: memory
        // used after it was freed shows at once instead of now and then.
        const host = await DesktopHost.start(`host-quiet-${attempt}`, {
          env: { Malloc: "1", MALLOC_PERTURB_: "165", SKIFFLY_LOG: "debug" },
        });
        try {
          let mark = host.since();
          await host.click(...SPOT.files);
          await waitFor(() => windowNamed(CHOOSER), { what: "the chooser" });
          await sleep(CHOOSER_OPEN_MS);
          await chooseInDialog(CHOOSER, secret);
          const line = await host.waitForLine(/\[App\] Nothing shared: (.*)$/m, mark);
          assert.equal(line[1], 'Cannot read "secret.txt": Permission denied');
          if (attempt === 1) screenshot("quiet-failed-panel");
          await sleep(FAILED_PANEL_MS);

          // Try Again: the page's first message after the spell lets the host's files go.
          mark = host.since();
          await host.pressButton(1);
          await host.waitForLine(/\[App\] Back to the drop zone/, mark, "the drop zone");
          await sleep(2000);
          host.alive();

          // The bridge still answers: the chooser opens again and its cancel is reported.
          mark = host.since();
          await host.click(...SPOT.files);
          const chooser = await waitFor(() => windowNamed(CHOOSER), { what: "the chooser again" });
          xdotool("windowactivate", "--sync", chooser);
          xdotool("key", "Escape");
          await waitFor(() => !windowNamed(CHOOSER), { what: "the chooser to close" });
          await sleep(1000);
          host.alive();
          assert.doesNotMatch(host.log().slice(mark), /\[App\] (Sharing|Nothing shared)/);
          assert.ok(host.window(), `try ${attempt}: the window is still there`);
          // The page never fell quiet for WebKit: its first context served every message.
          const contexts = host.log().match(NEW_CONTEXT)?.length ?? 0;
          assert.equal(
            contexts,
            1,
            `try ${attempt}: the page's messages came in ${contexts} contexts`,
          );
        } finally {
          await host.quit();
        }
      }
    },
  );
});
