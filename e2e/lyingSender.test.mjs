// A sender that lies about a file's size, against the share page in Chromium through the
// local server's relay: the page refuses it, and nothing past the declared size reaches the
// folder the recipient picked.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { LISTEN } from "./lib/env.mjs";
import { startLyingSender } from "./lib/lyingSender.mjs";
import { Recipient, launchChromium } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";

let server, browser;

before(async () => {
  server = await startServer();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test(
  "a file declared as 10 bytes that brings 4 MiB is refused and never written past 10 bytes",
  { timeout: 120000 },
  async () => {
    const honest = {
      relativePath: "album/honest.txt",
      name: "honest.txt",
      size: 5,
      type: "",
    };
    const lie = {
      relativePath: "album/lie.bin",
      name: "lie.bin",
      size: 10,
      type: "",
    };
    const sender = await startLyingSender(browser, `ws://${LISTEN}`, [
      { record: honest, chunks: [5] },
      // Within the size first, then 4 MiB more in relay-sized packets.
      { record: lie, chunks: [6, ...Array(8).fill(524288)] },
    ]);
    const recipient = await Recipient.open(browser, sender.link, "lying-sender", {
      pickFolder: true,
    });
    try {
      await recipient.waitForState(["ready"]);
      assert.deepEqual(await recipient.files(), ["album/honest.txt", "album/lie.bin"]);
      await recipient.startDownload();
      await assert.rejects(
        recipient.waitForState(["done"], 60000),
        /share page: The sender sent more than the 10 bytes it declared for "lie.bin"\./,
      );
      await recipient.screenshot("refused");
      // The share's own folder holds the honest file; the lie left nothing behind.
      const folder = await recipient.folderContents();
      assert.deepEqual(
        folder.map(([path, size]) => [path, size]),
        [["album/honest.txt", 5]],
      );
      // The sender was told why.
      const told = await sender.told();
      assert.deepEqual(told.at(-1), {
        type: "error",
        message: 'The sender sent more than the 10 bytes it declared for "lie.bin".',
      });
    } finally {
      await recipient.close();
      await sender.close();
    }
  },
);
