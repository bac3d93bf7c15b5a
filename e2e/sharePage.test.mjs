// The share page where recipients are: its result stands once shown, a browser without WebRTC
// receives through the relay, and a page served on another port signals to its own server.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { sha256 } from "./lib/env.mjs";
import { startHost } from "./lib/host.mjs";
import { Recipient, launchChromium, relayLink } from "./lib/recipient.mjs";
import { launchFirefox, receiveInFirefox, withDefaultRoute } from "./lib/firefox.mjs";
import { startServer } from "./lib/server.mjs";

let work, browser, files;

function writeFile(path, size) {
  const bytes = randomBytes(size);
  writeFileSync(path, bytes);
  return { path, name: basename(path), size, sha256: sha256(bytes) };
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-e2e-page-"));
  files = [writeFile(join(work, "first.bin"), 70000), writeFile(join(work, "second.bin"), 300000)];
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const statusOf = (recipient) =>
  recipient.page.$eval("#status", (s) => ({
    state: s.dataset.state,
    text: s.textContent,
  }));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Shares `files` from the host and receives them; the recipient stays open for the caller. */
async function receive(host, name, { link = (l) => l, ...options } = {}) {
  await host.choose(files.map((f) => f.path));
  const recipient = await Recipient.open(browser, link(await host.link()), name, options);
  await recipient.waitForState(["ready"]);
  const received = await recipient.downloadAll();
  await recipient.screenshot("done");
  assert.deepEqual(
    received.saved.map((f) => [f.path, f.size, f.sha256]),
    files.map((f) => [f.name, f.size, f.sha256]),
  );
  return recipient;
}

describe("the share page with the profile's server", { timeout: 420000 }, () => {
  let host, server;
  before(async () => {
    server = await startServer();
    host = await startHost();
    await host.invoke("window.show");
  });
  after(async () => {
    await host?.quit();
    await server?.stop();
  });

  test(
    "the result text after a direct share is still the result a second after the sender closed",
    { timeout: 150000 },
    async () => {
      const recipient = await receive(host, "result-stands");
      try {
        assert.equal(await recipient.relay(), false, "the share went through the relay");
        assert.deepEqual(await host.outcome(), { sent: true });
        // The host closes its end after the last file; then its window goes back for more.
        await host.reset();
        await sleep(1500);
        assert.deepEqual(await statusOf(recipient), {
          state: "done",
          text: "2 files received",
        });
        await recipient.screenshot("a-second-later");
      } finally {
        await recipient.close();
      }
    },
  );

  test(
    "the waiting panel with forty files keeps Copy Link, Email and Cancel in the window",
    { timeout: 120000 },
    async () => {
      const many = Array.from({ length: 40 }, (_, i) =>
        writeFile(join(work, `holiday-photo-${String(i).padStart(2, "0")}.jpg`), 1000 + i),
      );
      await host.choose(many.map((f) => f.path));
      await host.link();
      await host.screenshot("forty-files-waiting");
      const layout = await host.script(`
        const inView = (el) => {
          const r = el.getBoundingClientRect();
          return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
        };
        const buttons = [...document.querySelectorAll("button")];
        const named = (label) => buttons.find((b) => b.textContent.trim() === label);
        const main = document.querySelector(".main");
        const list = document.querySelector(".file-list");
        return {
          window: [window.innerWidth, window.innerHeight],
          visible: ["Copy Link", "Email", "Cancel"].map((l) => [l, !!named(l) && inView(named(l))]),
          mainScrolls: main.scrollHeight > main.clientHeight + 1,
          listScrolls: list.scrollHeight > list.clientHeight,
        };`);
      try {
        assert.deepEqual(layout.window, [360, 620]);
        assert.deepEqual(layout.visible, [
          ["Copy Link", true],
          ["Email", true],
          ["Cancel", true],
        ]);
        assert.equal(layout.mainScrolls, false, "the panel scrolls instead of its list");
        assert.equal(layout.listScrolls, true, "forty files fit without scrolling?");
      } finally {
        await host.reset();
      }
    },
  );

  test(
    "the share page fits a phone's screen without sideways scrolling, and a desktop's",
    { timeout: 150000 },
    async () => {
      const devices = {
        phone: {
          viewport: { width: 360, height: 740 },
          isMobile: true,
          hasTouch: true,
        },
        desktop: { viewport: { width: 1280, height: 800 } },
      };
      for (const [name, device] of Object.entries(devices)) {
        await host.choose(files.map((f) => f.path));
        const link = await host.link();
        const recipient = await Recipient.open(browser, relayLink(link), `fit-${name}`, {
          device,
        });
        try {
          await recipient.waitForState(["ready"]);
          await recipient.screenshot(name);
          const fit = await recipient.page.evaluate(() => ({
            sideways: document.documentElement.scrollWidth > window.innerWidth,
            buttons: [...document.querySelectorAll("button:not([hidden])")].map((b) =>
              Math.round(b.getBoundingClientRect().height),
            ),
          }));
          assert.equal(fit.sideways, false, `${name}: the page scrolls sideways`);
          for (const height of fit.buttons)
            assert.ok(height >= 44, `${name}: a ${height} px button`);
        } finally {
          await recipient.close();
          await host.reset();
        }
      }
    },
  );

  test("a browser without WebRTC receives through the relay", { timeout: 150000 }, async () => {
    const recipient = await receive(host, "no-webrtc", {
      withoutWebRtc: true,
    });
    try {
      assert.equal(await recipient.relay(), true);
      assert.equal(await recipient.page.evaluate(() => typeof RTCPeerConnection), "undefined");
      assert.deepEqual(await host.outcome(), { sent: true });
    } finally {
      await recipient.close();
      await host.reset();
    }
  });

  test(
    "a browser without WebRTC still receives with the relay forced",
    { timeout: 150000 },
    async () => {
      const recipient = await receive(host, "no-webrtc-forced", {
        withoutWebRtc: true,
        link: relayLink,
      });
      try {
        assert.equal(await recipient.relay(), true);
        assert.deepEqual(await host.outcome(), { sent: true });
      } finally {
        await recipient.close();
        await host.reset();
      }
    },
  );
});

describe("the share page served by a server on another port", { timeout: 300000 }, () => {
  const listen = "127.0.0.1:47400";
  let host, server;
  before(async () => {
    // The server is told nothing: its page signals to it. The host is pointed at it by the
    // user's options.
    server = await startServer({ listen });
    host = await startHost({
      args: ["--signalling-url", `ws://${listen}`, "--share-page-origin", `http://${listen}`],
    });
    await host.invoke("window.show");
  });
  after(async () => {
    await host?.quit();
    await server?.stop();
  });

  test("the share page served on another port receives a share", { timeout: 150000 }, async () => {
    const recipient = await receive(host, "other-port", {
      link: (link) => {
        assert.ok(link.startsWith(`http://${listen}/quick#`), link);
        return link;
      },
    });
    try {
      assert.deepEqual(await host.outcome(), { sent: true });
      // The page's policy allowed the connection: it is the server that served it.
      const policy = (await fetch(`${server.origin}/quick`)).headers.get("content-security-policy");
      assert.match(policy, new RegExp(`connect-src 'self' ws://${listen} wss://${listen};`));
    } finally {
      await recipient.close();
    }
  });
});

describe("Firefox ESR as the recipient", { timeout: 420000 }, () => {
  let host, server, removeRoute;
  before(async () => {
    removeRoute = withDefaultRoute();
    server = await startServer();
    host = await startHost();
    await host.invoke("window.show");
  });
  after(async () => {
    await host?.quit();
    await server?.stop();
    removeRoute?.();
  });

  const cases = [
    ["directly", { webRtc: true, link: (l) => l, relay: false }],
    ["through the relay when the link forces it", { webRtc: true, link: relayLink, relay: true }],
    ["through the relay with WebRTC switched off", { webRtc: false, link: (l) => l, relay: true }],
  ];
  for (const [how, { webRtc, link, relay }] of cases) {
    test(`Firefox receives the files ${how}, every digest equal`, { timeout: 150000 }, async () => {
      const firefox = await launchFirefox({ webRtc });
      try {
        await host.choose(files.map((f) => f.path));
        const name = how.replace(/\W+/g, "-");
        const result = await receiveInFirefox(firefox.browser, link(await host.link()), name);
        assert.equal(result.webRtc, webRtc);
        assert.equal(result.relay, relay);
        assert.deepEqual(
          result.saved.map((f) => [f.path, f.size, f.sha256]),
          files.map((f) => [f.name, f.size, f.sha256]),
        );
        assert.deepEqual(await host.outcome(), { sent: true });
      } finally {
        await firefox.close();
        await host.reset();
      }
    });
  }
});
