// Faults in the middle of a file: the server, the recipient's browser or the sender's process
// goes away, or the path between the peers drops for a few seconds. Each end must reach a
// clear state (the window "Sent!" or "Failed" with a reason, the page done or its error) within
// a generous bound, and the recipient must keep no incomplete file as if it were whole. The
// times measured go to the test's output and to artifacts/fault-times.log.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { ARTIFACTS, sha256, waitFor } from "./lib/env.mjs";
import {
  hostEnd,
  logTime,
  ownChildren,
  receivedAtLeast,
  recipientEnd,
  recipientNetwork,
  recipientStatus,
  savedFiles,
} from "./lib/faults.mjs";
import { startHost } from "./lib/host.mjs";
import { Recipient, launchChromium, relayLink } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";

// Big enough to be mid-file for some seconds at either path's rate on this machine.
const SIZE = 48 * 1024 * 1024;
// Where in the file the fault comes.
const AT = 0.25;
// Bounds for an end state on a loaded 2-core machine; the measured times are logged.
const BOUND_MS = 90000;

// Smaller than the server's relay window (64 packets of about 512 KiB): the host hands all
// of it to the server at once, long before the recipient has taken it in.
const SMALL_SIZE = 8 * 1024 * 1024;

let work, folder, file, smallFolder;

before(() => {
  work = mkdtempSync(join(tmpdir(), "skiffly-faults-"));
  // Shared as a user does, through the host's chooser: the host reads, seals and sends it.
  folder = join(work, "album");
  mkdirSync(folder);
  const bytes = randomBytes(SIZE);
  file = {
    path: join(folder, "big.bin"),
    name: "big.bin",
    size: SIZE,
    sha256: sha256(bytes),
  };
  writeFileSync(file.path, bytes);
  smallFolder = join(work, "small");
  mkdirSync(smallFolder);
  writeFileSync(join(smallFolder, "small.bin"), randomBytes(SMALL_SIZE));
});

after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

/**
 * Starts a server, a host and a browser, shares the file and starts receiving it into a
 * picked folder; `run` gets them all once the recipient has AT of the file, and everything is
 * ended afterwards.
 */
async function midFile(name, { relay = false, network, hostEnv = {}, serverListen } = {}, run) {
  const parts = {};
  try {
    // Through the relay the host streams far faster than a browser takes the file in: a small
    // relay window holds it to the recipient's pace, so that the fault finds the file under way.
    const args = relay ? ["--relay-window", "2"] : [];
    parts.server = await startServer(serverListen ? { listen: serverListen, args } : { args });
    // The Folder button's chooser answers with the folder, as if the user had chosen it.
    parts.host = await startHost({
      env: { SKIFFLY_TEST_CHOOSER: folder, ...hostEnv },
    });
    await parts.host.invoke("window.show");
    const before = ownChildren();
    parts.browser = await launchChromium(
      network ? { netns: network.ns, secureOrigin: parts.server.origin } : {},
    );
    parts.browserPids = [...ownChildren()].filter((pid) => !before.has(pid));
    await parts.host.clickButton("Folder");
    const link = await parts.host.link();
    parts.recipient = await Recipient.open(browser(parts), relay ? relayLink(link) : link, name, {
      pickFolder: true,
    });
    await parts.recipient.waitForState(["ready"], 60000);
    if (relay) {
      // A slow machine's pace: the page takes the file in over some seconds.
      const cdp = await parts.recipient.context.newCDPSession(parts.recipient.page);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 8 });
    }
    assert.equal(await parts.recipient.relay(), relay, relay ? "went direct" : "went by relay");
    await parts.recipient.startDownload();
    const at = await receivedAtLeast(parts.recipient, AT);
    const status = await recipientStatus(parts.recipient);
    assert.ok(at < 1, `the whole file arrived before the fault: ${at}, ${JSON.stringify(status)}`);
    await run(parts);
  } finally {
    await parts.recipient?.close().catch(() => {});
    await parts.browser?.close().catch(() => {});
    await parts.host?.quit().catch(() => {});
    await parts.server?.stop();
  }
}

const browser = (parts) => parts.browser;

/** The files in the picked folder: none at all, or exactly the shared file, whole. */
// The window's end state once it shows one, its time written to the test's log.
async function windowEnd(t, host, since) {
  const sender = await hostEnd(host, since, BOUND_MS);
  logTime(t, `the window showed "${sender.error ?? "Sent!"}"`, sender.seconds);
  return sender;
}

// The recipient page's end state once it shows one, its time written to the test's log.
async function pageEnd(t, recipient, since) {
  const page = await recipientEnd(recipient, since, BOUND_MS);
  logTime(t, `the page showed ${page.state} "${page.text}"`, page.seconds);
  return page;
}

async function assertNothingHalfSaved(recipient, whole) {
  const saved = (await savedFiles(recipient)).map(([path, size, digest]) => [
    path.split("/").pop(),
    size,
    digest,
  ]);
  assert.deepEqual(saved, whole ? [[file.name, file.size, file.sha256]] : []);
}

describe("a share that breaks in the middle of a file", { timeout: 900000 }, () => {
  test(
    "through the relay, the server going away fails the share on both ends and keeps no part of the file",
    { timeout: 240000 },
    async (t) => {
      await midFile("server-gone-relay", { relay: true }, async ({ server, host, recipient }) => {
        await server.kill();
        const since = Date.now();
        const [sender, page] = await Promise.all([
          windowEnd(t, host, since),
          pageEnd(t, recipient, since),
        ]);
        await host.screenshot("server-gone-relay");
        await recipient.screenshot("end");
        assert.ok(sender.error, "the window did not show Failed");
        assert.match(sender.error, /server/i, "the window does not say what happened");
        assert.equal(page.state, "error");
        await assertNothingHalfSaved(recipient, false);
      });
    },
  );

  test(
    "directly, the server going away does not stop the file, which arrives whole",
    { timeout: 240000 },
    async (t) => {
      await midFile("server-gone-direct", {}, async ({ server, host, recipient }) => {
        await server.kill();
        const since = Date.now();
        const [sender, page] = await Promise.all([
          windowEnd(t, host, since),
          pageEnd(t, recipient, since),
        ]);
        await host.screenshot("server-gone-direct");
        assert.deepEqual(
          { sent: sender.sent, error: sender.error },
          { sent: true, error: undefined },
        );
        assert.deepEqual([page.state, page.text], ["done", "1 file received"]);
        await assertNothingHalfSaved(recipient, true);
      });
    },
  );

  test(
    "directly, the recipient's browser dying fails the share in the window within about 30 s",
    { timeout: 240000 },
    async (t) => {
      await midFile("browser-gone-direct", {}, async (parts) => {
        assert.equal(parts.browserPids.length, 1, "not one browser process to end");
        process.kill(parts.browserPids[0], "SIGKILL");
        const since = Date.now();
        parts.recipient = undefined;
        parts.browser = undefined;
        const sender = await windowEnd(t, parts.host, since);
        await parts.host.screenshot("browser-gone-direct");
        assert.equal(sender.error, "Connection lost");
      });
    },
  );

  test(
    "through the relay, the recipient's browser dying after the host has sent the whole file fails the share in the window, saying the other end left",
    { timeout: 240000 },
    async (t) => {
      const parts = {};
      const hostLog = join(ARTIFACTS, "host.log");
      try {
        parts.server = await startServer();
        // Logging at info level: the host says in its log when a file has gone out whole.
        parts.host = await startHost({
          env: { SKIFFLY_TEST_CHOOSER: smallFolder, SKIFFLY_LOG: "info" },
        });
        await parts.host.invoke("window.show");
        const before = ownChildren();
        parts.browser = await launchChromium();
        const browserPids = [...ownChildren()].filter((pid) => !before.has(pid));
        assert.equal(browserPids.length, 1, "not one browser process to end");
        await parts.host.clickButton("Folder");
        const link = await parts.host.link();
        const recipient = await Recipient.open(parts.browser, relayLink(link), "peer-gone-relay", {
          pickFolder: true,
        });
        parts.recipient = recipient;
        await recipient.waitForState(["ready"], 60000);
        assert.equal(await recipient.relay(), true, "went direct");
        // A slow machine's pace: the page is still taking the file in when the host is done.
        const cdp = await recipient.context.newCDPSession(recipient.page);
        await cdp.send("Emulation.setCPUThrottlingRate", { rate: 20 });
        const logFrom = statSync(hostLog).size;
        await recipient.startDownload();
        // The host's word that every packet of the file went to the server.
        const sentLine = `: sent ${String(SMALL_SIZE)} bytes in `;
        await waitFor(() => readFileSync(hostLog).subarray(logFrom).includes(sentLine), {
          timeout: 60000,
          interval: 100,
          what: "the host to send the whole file",
        });
        const at = await recipient.page.$eval("progress.overall", (p) => p.value / p.max);
        assert.ok(at < 1, "the whole file arrived before the fault");
        process.kill(browserPids[0], "SIGKILL");
        const since = Date.now();
        parts.recipient = undefined;
        parts.browser = undefined;
        const sender = await windowEnd(t, parts.host, since);
        await parts.host.screenshot("peer-gone-relay");
        assert.equal(
          sender.error,
          "The other end of this share left the signalling server's relay. A share cannot resume: it has to be shared again.",
        );
      } finally {
        await parts.recipient?.close().catch(() => {});
        await parts.browser?.close().catch(() => {});
        await parts.host?.quit().catch(() => {});
        await parts.server?.stop();
      }
    },
  );

  for (const relay of [false, true]) {
    test(
      `${relay ? "through the relay" : "directly"}, the sender's process dying shows the recipient an error and keeps no part of the file`,
      { timeout: 240000 },
      async (t) => {
        const name = `sender-gone-${relay ? "relay" : "direct"}`;
        await midFile(name, { relay }, async ({ host, recipient }) => {
          process.kill(host.pid(), "SIGKILL");
          const since = Date.now();
          const page = await pageEnd(t, recipient, since);
          await recipient.screenshot("end");
          assert.equal(page.state, "error");
          assert.ok(page.text.length > 0);
          await assertNothingHalfSaved(recipient, false);
        });
      },
    );
  }

  test(
    "directly, the path dropping for three seconds ends the same way on both ends, with the file whole or not kept",
    { timeout: 300000 },
    async (t) => {
      const network = recipientNetwork();
      const config = join(work, "config");
      mkdirSync(join(config, "skiffly"), { recursive: true });
      const address = `${network.here}:8787`;
      writeFileSync(
        join(config, "skiffly", "settings.json"),
        JSON.stringify({
          signallingUrl: `ws://${address}`,
          sharePageOrigin: `http://${address}`,
        }),
      );
      try {
        await midFile(
          "path-drop-direct",
          {
            network,
            hostEnv: { XDG_CONFIG_HOME: config },
            serverListen: address,
          },
          async ({ host, recipient }) => {
            network.down();
            const since = Date.now();
            await new Promise((r) => setTimeout(r, 3000));
            network.up();
            const [sender, page] = await Promise.all([
              windowEnd(t, host, since),
              pageEnd(t, recipient, since),
            ]);
            await host.screenshot("path-drop-direct");
            await recipient.screenshot("end");
            const whole = sender.sent === true;
            // Both ends agree: the file arrived whole, or both say the share failed.
            assert.equal(page.state, whole ? "done" : "error", JSON.stringify({ sender, page }));
            await assertNothingHalfSaved(recipient, whole);
          },
        );
      } finally {
        network.remove();
      }
    },
  );
});
