// Faults in the middle of a file: the server, the recipient's browser or the sender's process
// goes away, or the path between the peers drops for some seconds. A share whose connection
// comes back goes on from where it stopped; one whose other end does not come back ends on
// each side at that side's time limit (shortened here), with a reason. Each end must reach a
// clear state (the window "Sent!" or "Failed" with a reason, the page done or its error) within
// a generous bound, and the recipient must keep no incomplete file as if it were whole. The
// times measured go to the test's output and to artifacts/fault-times.log.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import {
  appendFileSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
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
import { launchFirefox } from "./lib/firefox.mjs";
import { startHost } from "./lib/host.mjs";
import { Recipient, launchChromium, relayLink } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";
import { zipEntries } from "./lib/zip.mjs";
import { slowFromPort } from "./lib/slowLink.mjs";

// Big enough to be mid-file for some seconds at either path's rate on this machine.
const SIZE = 48 * 1024 * 1024;
// Where in the file the fault comes.
const AT = 0.25;
// Bounds for an end state on a loaded 2-core machine; the measured times are logged.
const BOUND_MS = 90000;
// How long each end waits for the other to come back, in these tests.
const SENDER_WAIT_S = 20;
const PAGE_WAIT_MS = 20000;
const RECIPIENT_AWAY = "Connection lost. Waiting for the recipient to come back...";
const RELAY_PACKET = 31 * 16384;
const HOST_LOG = join(ARTIFACTS, "host.log");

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
 * picked folder; `run` gets them all once the recipient has AT of the file (`beforeDownload`:
 * once the page is ready, before Download), and everything is ended afterwards.
 */
async function midFile(
  name,
  { relay = false, network, settings = {}, serverListen, pageOptions = {}, beforeDownload } = {},
  run,
) {
  const parts = {};
  try {
    // Through the relay the host streams far faster than a browser takes the file in: a small
    // relay window holds it to the recipient's pace, so that the fault finds the file under way.
    const args = relay ? ["--relay-window", "2"] : [];
    const serverOptions = serverListen ? { listen: serverListen, args } : { args };
    parts.server = await startServer(serverOptions);
    parts.restartServer = async () => (parts.server = await startServer(serverOptions));
    // The Folder button's chooser answers with the folder, as if the user had chosen it; the
    // host logs its streams and waits SENDER_WAIT_S for a recipient that lost its connection.
    parts.host = await startHost({
      env: {
        SKIFFLY_TEST_CHOOSER: folder,
        SKIFFLY_LOG: "info",
        XDG_CONFIG_HOME: configWith({ resumeWaitSeconds: SENDER_WAIT_S, ...settings }),
      },
    });
    parts.logFrom = statSync(HOST_LOG).size;
    await parts.host.invoke("window.show");
    const before = ownChildren();
    parts.browser = await launchChromium(
      network ? { netns: network.ns, secureOrigin: parts.server.origin } : {},
    );
    parts.browserPids = [...ownChildren()].filter((pid) => !before.has(pid));
    await parts.host.clickButton("Folder");
    const link = await parts.host.link();
    parts.link = link;
    parts.recipient = await Recipient.open(browser(parts), relay ? relayLink(link) : link, name, {
      pickFolder: true,
      limits: { resumeWaitMs: PAGE_WAIT_MS },
      ...pageOptions,
    });
    await parts.recipient.waitForState(["ready"], 60000);
    if (relay) {
      // A slow machine's pace: the page takes the file in over some seconds.
      const cdp = await parts.recipient.context.newCDPSession(parts.recipient.page);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 8 });
    }
    assert.equal(await parts.recipient.relay(), relay, relay ? "went direct" : "went by relay");
    if (beforeDownload) {
      await run(parts);
      return;
    }
    await parts.recipient.startDownload();
    const at = await receivedAtLeast(parts.recipient, AT);
    const status = await recipientStatus(parts.recipient);
    assert.ok(at < 1, `the whole file arrived before the fault: ${at}, ${JSON.stringify(status)}`);
    parts.receivedBefore = at * SIZE;
    await run(parts);
  } finally {
    await parts.recipient?.close().catch(() => {});
    await parts.browser?.close().catch(() => {});
    await parts.host?.quit().catch(() => {});
    await parts.server?.stop();
  }
}

const browser = (parts) => parts.browser;

/** A settings folder for the host (its XDG_CONFIG_HOME) whose settings file holds `settings`. */
function configWith(settings) {
  const config = mkdtempSync(join(work, "config-"));
  mkdirSync(join(config, "skiffly"));
  writeFileSync(join(config, "skiffly", "settings.json"), JSON.stringify(settings));
  return config;
}

/** The host's log since the share began. */
function hostLogSince(parts) {
  return readFileSync(HOST_LOG).subarray(parts.logFrom).toString();
}

/**
 * What the host's streams of the file said: where each started, and the bytes each sent
 * (whole) or had sent when it was stopped.
 */
function streamsOf(log) {
  const starts = [
    ...log.matchAll(
      /\[transfer\] stream (\d+): \d+ bytes, host-sealed, [a-z ]+?(?:, from byte (\d+))?$/gm,
    ),
  ].map((m) => Number(m[2] ?? 0));
  const sent = [
    ...log.matchAll(/\[transfer\] stream \d+: (?:sent|stopped after) (\d+) bytes/g),
  ].map((m) => Number(m[1]));
  // Each stream ends with its count: whole, stopped, or failed.
  assert.equal(sent.length, starts.length, "a stream without its count of bytes sent");
  return { starts, sent: sent.reduce((a, b) => a + b, 0) };
}

/** Resolves once the window says that it waits for the recipient to come back. */
async function windowWaits(host) {
  await waitFor(async () => (await host.text(".transfer-status")) === RECIPIENT_AWAY, {
    timeout: BOUND_MS,
    interval: 250,
    what: "the window to wait for the recipient",
  });
}

/** Resolves once the page says that it reconnects. */
async function pageReconnects(recipient) {
  await recipient.page.waitForSelector('#status[data-state="reconnecting"]', {
    timeout: BOUND_MS,
  });
}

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

describe("a share that breaks in the middle of a file", { timeout: 1200000 }, () => {
  test(
    "through the relay, the server going away and coming back: both ends wait, call again and the file goes on from where it stopped, whole",
    { timeout: 240000 },
    async (t) => {
      // Both ends wait a minute here: each may be back on the restarted server before the other.
      const waits = {
        relay: true,
        settings: { resumeWaitSeconds: 60 },
        pageOptions: { limits: { resumeWaitMs: 60000 } },
      };
      await midFile("server-back-relay", waits, async (parts) => {
        const { host, recipient } = parts;
        await parts.server.kill();
        const since = Date.now();
        await Promise.all([windowWaits(host), pageReconnects(recipient)]);
        logTime(t, "both ends waited", (Date.now() - since) / 1000);
        await host.screenshot("server-back-relay-waiting");
        await recipient.screenshot("waiting");
        await new Promise((r) => setTimeout(r, 4000));
        const opened = () => hostLogSince(parts).match(/WebSocket open! gen/g)?.length ?? 0;
        const openedBefore = opened();
        await parts.restartServer();
        // Someone else with the link, while the share waits for its recipient, once the window
        // is back on the server: turned away.
        await waitFor(() => opened() > openedBefore, {
          timeout: BOUND_MS,
          what: "the window to connect to the server again",
        });
        const stranger = await Recipient.open(browser(parts), relayLink(parts.link), "stranger");
        const strangerEnd = await stranger.waitForState(["ready"], BOUND_MS).then(
          () => "served",
          (error) => error.message,
        );
        await stranger.screenshot("turned-away");
        await stranger.close();
        assert.match(strangerEnd, /^share page: /, "the stranger was served");
        const [sender, page] = await Promise.all([
          windowEnd(t, host, since),
          pageEnd(t, recipient, since),
        ]);
        await host.screenshot("server-back-relay");
        assert.deepEqual(
          { sent: sender.sent, page: [page.state, page.text] },
          { sent: true, page: ["done", "1 file received"] },
        );
        await assertNothingHalfSaved(recipient, true);
        assert.match(hostLogSince(parts), /Another recipient connected, not served/);
        const streams = streamsOf(hostLogSince(parts));
        t.diagnostic(`streams started at ${streams.starts}, sent ${streams.sent} bytes`);
        assert.equal(streams.starts.length, 2, "not one stream and one resumed stream");
        assert.equal(streams.starts[0], 0);
        assert.ok(streams.starts[1] % RELAY_PACKET === 0, `resumed from ${streams.starts[1]}`);
        // Nothing the recipient had before the fault is sent again.
        const had = Math.floor(parts.receivedBefore / RELAY_PACKET) * RELAY_PACKET;
        assert.ok(streams.starts[1] >= had, `resumed from ${streams.starts[1]}, had ${had}`);
        // What is sent twice is what was on its way when the server died: the server's window
        // of two packets and what the sockets between it and the browser held. The count of
        // the first stream includes it, and it is not the recipient's to lose.
        t.diagnostic(`sent again: ${streams.sent - SIZE} bytes`);
      });
    },
  );

  test(
    "through the relay, the server going away and coming back before Download: the page calls again, is ready again, and Download saves the file whole",
    { timeout: 240000 },
    async (t) => {
      const waits = {
        relay: true,
        beforeDownload: true,
        settings: { resumeWaitSeconds: 60 },
        pageOptions: { limits: { resumeWaitMs: 60000 } },
      };
      await midFile("server-back-ready", waits, async (parts) => {
        const { host, recipient } = parts;
        await parts.server.kill();
        const since = Date.now();
        await Promise.all([windowWaits(host), pageReconnects(recipient)]);
        await recipient.screenshot("reconnecting");
        await new Promise((r) => setTimeout(r, 4000));
        await parts.restartServer();
        await recipient.waitForState(["ready"], BOUND_MS);
        logTime(t, "the page was ready again", (Date.now() - since) / 1000);
        await recipient.screenshot("ready-again");
        await recipient.startDownload();
        const [sender, page] = await Promise.all([
          windowEnd(t, host, since),
          pageEnd(t, recipient, since),
        ]);
        await host.screenshot("server-back-ready");
        assert.deepEqual(
          { sent: sender.sent, page: [page.state, page.text] },
          { sent: true, page: ["done", "1 file received"] },
        );
        await assertNothingHalfSaved(recipient, true);
        assert.deepEqual(streamsOf(hostLogSince(parts)).starts, [0]);
      });
    },
  );

  test(
    "through the relay, the server going away for good ends the share on each end at its time limit, saying why, and keeps no part of the file",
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
        assert.ok(sender.seconds >= SENDER_WAIT_S, "the window did not wait for the recipient");
        assert.match(sender.error ?? "", /server/i, "the window does not say what happened");
        assert.equal(page.state, "error");
        assert.match(page.text, /could not be reached again/);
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
    "directly, the recipient's browser dying: the window waits for it, then fails at its time limit",
    { timeout: 240000 },
    async (t) => {
      await midFile("browser-gone-direct", {}, async (parts) => {
        assert.equal(parts.browserPids.length, 1, "not one browser process to end");
        process.kill(parts.browserPids[0], "SIGKILL");
        const since = Date.now();
        parts.recipient = undefined;
        parts.browser = undefined;
        await windowWaits(parts.host);
        logTime(t, "the window waited for the recipient", (Date.now() - since) / 1000);
        await parts.host.screenshot("browser-gone-direct-waiting");
        const sender = await windowEnd(t, parts.host, since);
        await parts.host.screenshot("browser-gone-direct");
        assert.equal(sender.error, "Connection lost");
      });
    },
  );

  test(
    "through the relay, the recipient's browser dying after the host has sent the whole file: the window waits for it, then fails saying the other end left",
    { timeout: 240000 },
    async (t) => {
      const parts = {};
      try {
        parts.server = await startServer();
        // Logging at info level: the host says in its log when a file has gone out whole.
        parts.host = await startHost({
          env: {
            SKIFFLY_TEST_CHOOSER: smallFolder,
            SKIFFLY_LOG: "info",
            XDG_CONFIG_HOME: configWith({ resumeWaitSeconds: SENDER_WAIT_S }),
          },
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
        const logFrom = statSync(HOST_LOG).size;
        await recipient.startDownload();
        // The host's word that every packet of the file went to the server.
        const sentLine = `: sent ${String(SMALL_SIZE)} bytes in `;
        await waitFor(() => readFileSync(HOST_LOG).subarray(logFrom).includes(sentLine), {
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
        await windowWaits(parts.host);
        const sender = await windowEnd(t, parts.host, since);
        await parts.host.screenshot("peer-gone-relay");
        assert.ok(sender.seconds >= SENDER_WAIT_S, "the window did not wait for the recipient");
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
      `${relay ? "through the relay" : "directly"}, the sender's process dying: the page tries again, then shows an error at its time limit and keeps no part of the file`,
      { timeout: 240000 },
      async (t) => {
        const name = `sender-gone-${relay ? "relay" : "direct"}`;
        await midFile(name, { relay }, async ({ host, recipient }) => {
          process.kill(host.pid(), "SIGKILL");
          const since = Date.now();
          await pageReconnects(recipient);
          await recipient.screenshot("reconnecting");
          const page = await pageEnd(t, recipient, since);
          await recipient.screenshot("end");
          assert.equal(page.state, "error");
          assert.ok(page.text.length > 0);
          await assertNothingHalfSaved(recipient, false);
        });
      },
    );
  }

  // The page takes ten seconds of silence as a lost connection, so that it calls again
  // during the outage and once more after it.
  const PATH_DROPS = [
    { first: "directly", then: "directly", name: "direct", relay: false, throughRelay: false },
    {
      first: "directly",
      then: "through the relay",
      name: "to-relay",
      relay: false,
      throughRelay: true,
    },
    {
      first: "through the relay",
      then: "through the relay",
      name: "relay",
      relay: true,
      throughRelay: true,
    },
  ];
  for (const { first, then, name, relay, throughRelay } of PATH_DROPS) {
    test(
      `${first}, the recipient's network cut for twenty seconds: the share goes on ${then} from where it stopped, and the file arrives whole on both ends`,
      { timeout: 300000 },
      async (t) => {
        const network = recipientNetwork();
        const address = `${network.here}:8787`;
        try {
          await midFile(
            `path-drop-${name}`,
            {
              network,
              relay,
              settings: { signallingUrl: `ws://${address}`, sharePageOrigin: `http://${address}` },
              serverListen: address,
              pageOptions: {
                limits: { resumeWaitMs: PAGE_WAIT_MS * 3, stallMs: 10000 },
                relayOnReconnect: throughRelay,
              },
            },
            async (parts) => {
              const { host, recipient } = parts;
              network.down();
              const since = Date.now();
              await new Promise((r) => setTimeout(r, 20000));
              await recipient.screenshot("cut");
              network.up();
              const [sender, page] = await Promise.all([
                windowEnd(t, host, since),
                pageEnd(t, recipient, since),
              ]);
              await host.screenshot(`path-drop-${name}`);
              await recipient.screenshot("end");
              const streams = streamsOf(hostLogSince(parts));
              t.diagnostic(`streams started at ${streams.starts}, sent ${streams.sent} bytes`);
              assert.deepEqual(
                { sent: sender.sent, page: [page.state, page.text] },
                { sent: true, page: ["done", "1 file received"] },
                JSON.stringify({ sender, page }),
              );
              await assertNothingHalfSaved(recipient, true);
              assert.equal(streams.starts.length, 2, "not one stream and one resumed stream");
              const unit = throughRelay ? RELAY_PACKET : 16384;
              assert.ok(streams.starts[1] > 0 && streams.starts[1] % unit === 0);
              const resumed = hostLogSince(parts).match(/host-sealed, (relay|data channel), from/);
              assert.equal(resumed?.[1], throughRelay ? "relay" : "data channel");
            },
          );
        } finally {
          network.remove();
        }
      },
    );
  }

  test(
    "through the relay, the server killed while the share is being set up and started again, with the recipient gone meanwhile: the window says it waits, then fails at its time limit",
    { timeout: 240000 },
    async (t) => {
      const parts = {};
      try {
        parts.server = await startServer();
        parts.host = await startHost({
          env: {
            SKIFFLY_TEST_CHOOSER: smallFolder,
            XDG_CONFIG_HOME: configWith({ resumeWaitSeconds: SENDER_WAIT_S }),
          },
        });
        await parts.host.invoke("window.show");
        parts.browser = await launchChromium();
        await parts.host.clickButton("Folder");
        const link = await parts.host.link();
        const recipient = await Recipient.open(parts.browser, relayLink(link), "setup-killed", {
          pickFolder: true,
        });
        await recipient.waitForState(["ready"], 60000);
        await parts.server.kill();
        const since = Date.now();
        await recipient.close();
        await new Promise((r) => setTimeout(r, 4000));
        parts.server = await startServer();
        // Never "Sending..." with nothing to say: it waits, saying so, or it has failed.
        const waits = await waitFor(
          async () => {
            if ((await parts.host.text(".error-message")) !== null) return "failed";
            return (await parts.host.text(".transfer-status")) === RECIPIENT_AWAY && "waiting";
          },
          { timeout: BOUND_MS, interval: 250, what: "the window to say it waits or failed" },
        );
        logTime(t, `the window was ${waits}`, (Date.now() - since) / 1000);
        await parts.host.screenshot("setup-killed-waiting");
        const sender = await windowEnd(t, parts.host, since);
        await parts.host.screenshot("setup-killed");
        assert.ok(sender.error, "the window did not fail");
      } finally {
        await parts.browser?.close().catch(() => {});
        await parts.host?.quit().catch(() => {});
        await parts.server?.stop();
      }
    },
  );

  test(
    "in Firefox ESR through the relay, the server going away and coming back: the streamed download waits and goes on, and the file on the disk is whole",
    { timeout: 240000 },
    async (t) => {
      const parts = {};
      let fast;
      try {
        const serverOptions = { args: ["--relay-window", "2"] };
        parts.server = await startServer(serverOptions);
        parts.host = await startHost({
          env: {
            SKIFFLY_TEST_CHOOSER: folder,
            SKIFFLY_LOG: "info",
            XDG_CONFIG_HOME: configWith({ resumeWaitSeconds: 60 }),
          },
        });
        parts.logFrom = statSync(HOST_LOG).size;
        await parts.host.invoke("window.show");
        // Without WebRTC: the page relays, and saves through its download worker.
        parts.firefox = await launchFirefox({ webRtc: false });
        await parts.host.clickButton("Folder");
        const link = await parts.host.link();
        const page = await parts.firefox.browser.newPage();
        const logPath = join(ARTIFACTS, "firefox-server-back.log");
        page.on("console", (message) =>
          appendFileSync(logPath, `${message.type()}: ${message.text()}\n`),
        );
        page.on("pageerror", (error) => appendFileSync(logPath, `pageerror: ${error}\n`));
        await page.evaluateOnNewDocument(() => {
          window.__shareTest = { files: [], limits: { resumeWaitMs: 60000 } };
        });
        await page.goto(link);
        const status = (state) =>
          page.waitForSelector(`#status[data-state="${state}"]`, {
            timeout: BOUND_MS,
          });
        await status("ready");
        // A recipient far from the server: the file takes some seconds to arrive, so that the
        // server's end finds it under way.
        fast = slowFromPort(new URL(parts.server.origin).port, "40mbit");
        await page.click("#download");
        await page.waitForFunction(
          (at) => {
            const overall = document.querySelector("progress.overall");
            return overall && !overall.hidden && overall.value >= at * overall.max;
          },
          { polling: 50, timeout: 120000 },
          AT,
        );
        await parts.server.kill();
        const since = Date.now();
        fast();
        fast = undefined;
        await status("reconnecting").catch(async (error) => {
          await page.screenshot({ path: join(ARTIFACTS, "firefox-server-back-stuck.png") });
          throw error;
        });
        await page.screenshot({ path: join(ARTIFACTS, "firefox-server-back-waiting.png") });
        await new Promise((r) => setTimeout(r, 4000));
        parts.server = await startServer(serverOptions);
        await status("done").catch(async (error) => {
          await page.screenshot({ path: join(ARTIFACTS, "firefox-server-back-stuck.png") });
          throw error;
        });
        logTime(t, "the page showed done", (Date.now() - since) / 1000);
        assert.deepEqual(await parts.host.outcome(BOUND_MS), { sent: true });
        // A folder, in a browser without folder access: one ZIP, written as it arrives.
        const onDisk = () => readdirSync(parts.firefox.downloads);
        await waitFor(() => onDisk().join() === "album.zip", {
          timeout: 30000,
          what: "album.zip alone in the downloads folder",
        }).catch(() => {});
        assert.deepEqual(onDisk(), ["album.zip"]);
        const entries = zipEntries(join(parts.firefox.downloads, "album.zip"));
        assert.deepEqual(
          entries.map(({ path, size, sha256 }) => [path, size, sha256]),
          [[`album/${file.name}`, file.size, file.sha256]],
        );
        const streams = streamsOf(hostLogSince(parts));
        assert.equal(streams.starts.length, 2, "not one stream and one resumed stream");
        assert.ok(streams.starts[1] > 0 && streams.starts[1] % RELAY_PACKET === 0);
      } finally {
        fast?.();
        await parts.firefox?.close().catch(() => {});
        await parts.host?.quit().catch(() => {});
        await parts.server?.stop();
      }
    },
  );
});
