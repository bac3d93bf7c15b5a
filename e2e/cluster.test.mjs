// A share whose two ends sit on two instances of a cluster: the real host, on a desktop with a
// window manager, logged in on instance A (its settings name A), and the recipient's browser
// (Chromium, and Firefox ESR without WebRTC) on a share page served by instance B, which
// signals to B alone. The instances meet through a real nats-server; everything they pass
// between them, signalling and relay data, crosses it. Last, B is killed in the middle of a
// relayed file.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import { startInstance, startNats } from "./lib/cluster.mjs";
import {
  DesktopHost,
  SPOT,
  chooseInDialog,
  screenshot,
  startWindowManager,
} from "./lib/desktop.mjs";
import { sha256, stop } from "./lib/env.mjs";
import { logTime, receivedAtLeast, recipientEnd, recipientStatus } from "./lib/faults.mjs";
import { startNotifications } from "./lib/notifications.mjs";
import { launchFirefox, receiveInFirefox } from "./lib/firefox.mjs";
import { Recipient, launchChromium, relayLink } from "./lib/recipient.mjs";
import { startTrayWatcher } from "./lib/trayWatcher.mjs";

// Generous bounds for an end state on a loaded 2-core machine.
const BOUND_MS = 90000;

let work, wm, tray, notifications, nats, a, b, host, browser;
let album, albumFiles, big, bigFile;

function writeFile(path, size) {
  mkdirSync(join(path, ".."), { recursive: true });
  const bytes = randomBytes(size);
  writeFileSync(path, bytes);
  return { path, size, sha256: sha256(bytes) };
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-cluster-"));
  album = join(work, "album");
  // Relay packets of several sizes: a few full ones, a short one, and an empty file.
  albumFiles = [
    writeFile(join(album, "photos", "a.bin"), 3 * 1024 * 1024 + 17),
    writeFile(join(album, "notes.txt"), 300),
    writeFile(join(album, "empty.txt"), 0),
  ];
  big = join(work, "big");
  bigFile = writeFile(join(big, "big.bin"), 32 * 1024 * 1024);

  nats = await startNats();
  // The host streams far faster than a throttled page takes a file in: a small relay window
  // holds it to the recipient's pace, so that a fault finds the file under way.
  a = await startInstance(nats, ["--relay-window", "2"]);
  b = await startInstance(nats, ["--relay-window", "2"]);
  // The host's own settings name instance A; its share links are A's.
  const config = join(work, "config");
  mkdirSync(join(config, "skiffly"), { recursive: true });
  writeFileSync(
    join(config, "skiffly", "settings.json"),
    // A share whose recipient is lost waits 20 s for it to come back.
    JSON.stringify({
      signallingUrl: `ws://${a.listen}`,
      sharePageOrigin: a.origin,
      resumeWaitSeconds: 20,
    }),
  );
  wm = await startWindowManager();
  // A desktop's tray, so that the window starts hidden and is reached through it.
  tray = await startTrayWatcher("traywatcher-cluster");
  notifications = await startNotifications();
  host = await DesktopHost.start("host-cluster", { env: { XDG_CONFIG_HOME: config } });
  browser = await launchChromium();
});

after(async () => {
  // Each part is ended even when another's ending fails, so that none is left running.
  const ends = [
    () => browser?.close(),
    () => host?.quit(),
    () => notifications?.stop(),
    () => tray?.stop(),
    () => stop(wm),
    () => b?.stop(),
    () => a?.stop(),
    () => nats?.stop(),
  ];
  for (const end of ends)
    await Promise.resolve()
      .then(end)
      .catch((e) => console.log(`# ${e}`));
  if (work) rmSync(work, { recursive: true, force: true });
});

/** The folder chosen through the window's Folder button and GTK's chooser; returns the link. */
async function shareFolder(folder, mark, name) {
  await host.click(...SPOT.folder);
  await chooseInDialog("Choose a Folder to Share", folder, { shot: `cluster-${name}-dialog` });
  const files = await host.sharedList(mark);
  const link = await host.copiedLink(mark);
  assert.ok(link.startsWith(`${a.origin}/quick#`), `not a link of instance A: ${link}`);
  return { files, link };
}

/** The same link on instance B: its share page, which signals to B. */
const onB = (link) => `${b.origin}${link.slice(a.origin.length)}`;

const pathOf = (root) => (f) => `${basename(root)}/${f.path.slice(root.length + 1)}`;
const byPath = (list) => [...list].sort((x, y) => (x[0] < y[0] ? -1 : 1));

function assertOnlyB(recipient) {
  assert.ok(recipient.sockets.length > 0, "the page opened no WebSocket");
  for (const url of recipient.sockets) {
    assert.equal(new URL(url).host, b.listen, `the page signalled elsewhere than B: ${url}`);
  }
}

/**
 * Shares the album from the window; `receive` takes the link and returns the files the
 * recipient saved as [path, size, sha256]. Checks every file whole, the window's "Sent!", and
 * what crossed the NATS server.
 */
async function albumAcross(name, relay, receive) {
  mark = host.since();
  const { files, link } = await shareFolder(album, mark, name);
  const shared = pathOf(album);
  assert.deepEqual([...files].sort(), albumFiles.map((f) => `${shared(f)} (${f.size} B)`).sort());
  const before = await nats.carried();
  const saved = await receive(link, shared);
  assert.deepEqual(byPath(saved), byPath(albumFiles.map((f) => [shared(f), f.size, f.sha256])));
  await host.waitForLine(/\[App\] All files sent/, mark, "Sent! in the window");
  screenshot(`cluster-${name}-sent`);
  // Signalling crossed the NATS server; through the relay, every file's bytes did too.
  const carried = await nats.carried();
  assert.ok(carried.messages > before.messages, "nothing crossed the NATS server");
  const total = albumFiles.reduce((sum, f) => sum + f.size, 0);
  if (relay) assert.ok(carried.bytes - before.bytes > total, "the files did not cross it");
  else assert.ok(carried.bytes - before.bytes < total, "a direct share crossed the relay");
}

let mark = 0;

describe("a share across two instances of a cluster", { timeout: 600000 }, () => {
  afterEach(async () => {
    await host
      .backToDropZone(mark)
      .catch((e) => console.log(`# back to the drop zone: ${e.message}`));
  });

  for (const relay of [false, true]) {
    const how = relay ? "through the relay" : "directly";
    test(
      `a folder shared from instance A arrives whole on instance B's share page ${how}`,
      { timeout: 180000 },
      async () => {
        const name = relay ? "relay" : "direct";
        await albumAcross(name, relay, async (link, shared) => {
          const recipient = await Recipient.open(
            browser,
            relay ? relayLink(onB(link)) : onB(link),
            `cluster-${name}`,
            { pickFolder: true },
          );
          try {
            await recipient.waitForState(["ready"], 60000);
            assert.deepEqual([...(await recipient.files())].sort(), albumFiles.map(shared).sort());
            const received = await recipient.downloadAll();
            await recipient.screenshot("done");
            assert.equal(await recipient.relay(), relay);
            const saved = received.saved.map((f) => [f.path, f.size, f.sha256]);
            // What the page reported saved is what its picked folder holds.
            assert.deepEqual(await recipient.folderContents(), byPath(saved));
            assertOnlyB(recipient);
            return saved;
          } finally {
            await recipient.close();
          }
        });
      },
    );
  }

  test(
    "Firefox ESR without WebRTC receives the folder on instance B's share page through the relay",
    { timeout: 180000 },
    async () => {
      await albumAcross("firefox", true, async (link) => {
        const firefox = await launchFirefox({ webRtc: false });
        try {
          // The page's policy lets it connect only to the server that served it: B.
          const result = await receiveInFirefox(firefox.browser, onB(link), "cluster-no-webrtc");
          assert.deepEqual([result.webRtc, result.relay], [false, true]);
          return result.saved.map((f) => [f.path, f.size, f.sha256]);
        } finally {
          await firefox.close();
        }
      });
    },
  );

  test(
    "instance B killed in the middle of a relayed file fails the share in the window and keeps no part of it",
    { timeout: 240000 },
    async (t) => {
      mark = host.since();
      const { files, link } = await shareFolder(big, mark, "kill");
      assert.deepEqual(files, [`big/big.bin (${bigFile.size} B)`]);
      // The page tries its lost connection again for 20 s.
      const recipient = await Recipient.open(browser, relayLink(onB(link)), "cluster-kill", {
        pickFolder: true,
        limits: { resumeWaitMs: 20000 },
      });
      try {
        await recipient.waitForState(["ready"], 60000);
        // A slow machine's pace: the page takes the file in over some seconds.
        const cdp = await recipient.context.newCDPSession(recipient.page);
        await cdp.send("Emulation.setCPUThrottlingRate", { rate: 8 });
        await recipient.startDownload();
        const at = await receivedAtLeast(recipient, 0.25);
        const status = await recipientStatus(recipient);
        assert.ok(at < 1, `the whole file arrived first: ${at}, ${JSON.stringify(status)}`);
        await b.kill();
        const since = Date.now();
        const [sender, page] = await Promise.all([
          host
            .waitForLine(/\[App\] Share ended: (.*)$/m, mark, "Failed in the window", BOUND_MS)
            .then((line) => ({ error: line[1], seconds: (Date.now() - since) / 1000 })),
          recipientEnd(recipient, since, BOUND_MS),
        ]);
        logTime(t, `the window showed "${sender.error}"`, sender.seconds);
        logTime(t, `the page showed ${page.state} "${page.text}"`, page.seconds);
        screenshot("cluster-kill-failed");
        await recipient.screenshot("end");
        assert.equal(page.state, "error");
        assert.match(page.text, /could not be reached again/);
        // Once A has declared B dead, the relay's other end has left: the window waits for the
        // recipient, which cannot come back through B, and says the share has to be shared again.
        assert.match(
          sender.error,
          /^The other end of this share left the signalling server's relay/,
        );
        assert.match(sender.error, /A share cannot resume: it has to be shared again\.$/);
        // Nothing of the file is left on the recipient's side as if it were whole.
        assert.deepEqual(await recipient.folderContents(), []);
        assertOnlyB(recipient);
      } finally {
        await recipient.close();
      }
    },
  );
});
