// The recipient: the share page in headless Chromium, which receives the files of a link.
import { chmodSync, mkdtempSync, writeFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { resolve } from "node:path";
import { chromium } from "playwright-core";
import WebSocket from "ws";
import { ARTIFACTS, sha256 } from "./env.mjs";
import { isZip, zipEntries } from "./zip.mjs";
import { appendFileSync } from "node:fs";

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
];

/**
 * With `netns`, Chromium runs in that network namespace (driven over its pipe as ever).
 * `secureOrigin`: a plain-http origin other than loopback that the share page is served from,
 * treated as secure (the page's crypto needs a secure context, which https gives it in use).
 * `downloadsPath`: where the browser saves downloads.
 */
export function launchChromium({
  netns = undefined,
  secureOrigin = undefined,
  downloadsPath = undefined,
} = {}) {
  let executablePath = "/usr/bin/chromium";
  if (netns) {
    executablePath = resolve(mkdtempSync(resolve(tmpdir(), "skiffly-chromium-")), "chromium");
    writeFileSync(
      executablePath,
      `#!/bin/sh\nexec ip netns exec ${netns} /usr/bin/chromium "$@"\n`,
    );
    chmodSync(executablePath, 0o755);
  }
  const args = secureOrigin
    ? [...CHROMIUM_ARGS, `--unsafely-treat-insecure-origin-as-secure=${secureOrigin}`]
    : CHROMIUM_ARGS;
  return chromium.launch({ executablePath, args, downloadsPath });
}

/** The link with the relay forced (`?relay=1` before the fragment). */
export function relayLink(link) {
  const [address, fragment] = link.split("#");
  return `${address}?relay=1#${fragment}`;
}

// The relay request's message type: holding it keeps the sender between "connecting" and
// the transfer.
const RELAY_REQUEST = 5;

/** Carries a page's routed WebSocket to `address` and back, text as text, bytes as bytes. */
function carry(socket, address) {
  const upstream = new WebSocket(address);
  const waiting = [];
  upstream.on("open", () => {
    for (const message of waiting.splice(0)) upstream.send(message);
  });
  upstream.on("message", (data, isBinary) => socket.send(isBinary ? data : data.toString()));
  upstream.on("close", (code, reason) => socket.close({ code, reason: reason.toString() }));
  upstream.on("error", () => socket.close({ code: 1011, reason: "server unreachable" }));
  socket.onMessage((message) => {
    if (upstream.readyState === WebSocket.OPEN) upstream.send(message);
    else waiting.push(message);
  });
  socket.onClose(() => upstream.close());
  return upstream;
}

export class Recipient {
  /**
   * With `holdRelayRequest`, the page's relay request waits for `releaseRelayRequest()`. With
   * `pickFolder`, the folder picker answers with the page's private storage, so that files are
   * saved through folder access; otherwise the page has no picker and saves downloads. With
   * `socketsTo` (a ws:// address), every WebSocket the page opens goes to that server instead
   * of the address the page was built with.
   * `withoutWebRtc`, the page runs without `RTCPeerConnection`. `withoutServiceWorkers` blocks
   * the page's download worker; `withoutWritable` takes createWritable away from the page. With `watchIce`, the candidate
   * pair each of the page's peer connections connects over is kept for `icePaths()`.
   */
  static async open(
    browser,
    link,
    name,
    {
      holdRelayRequest = false,
      pickFolder = false,
      withoutWebRtc = false,
      watchIce = false,
      device = {},
      socketsTo = undefined,
      withoutServiceWorkers = false,
      withoutWritable = false,
      limits = undefined,
      relayOnReconnect = false,
    } = {},
  ) {
    // `device`: the context's viewport, touch and such, for a phone-sized screen.
    const context = await browser.newContext({
      acceptDownloads: true,
      ...(withoutServiceWorkers ? { serviceWorkers: "block" } : {}),
      ...device,
    });
    if (withoutWritable) {
      // As in engines before createWritable: private storage written only from a worker.
      await context.addInitScript(() => {
        delete FileSystemFileHandle.prototype.createWritable;
      });
    }
    if (withoutWebRtc) {
      // As in a browser built or set without WebRTC: no peer connection constructor at all.
      await context.addInitScript(() => {
        for (const name of ["RTCPeerConnection", "webkitRTCPeerConnection"])
          Reflect.deleteProperty(window, name);
      });
    }
    if (watchIce) {
      await context.addInitScript(() => {
        const Native = window.RTCPeerConnection;
        const paths = (window.__icePaths = []);
        const pair = async (pc) => {
          const stats = [...(await pc.getStats()).values()];
          const transport = stats.find((s) => s.type === "transport");
          const selected = stats.find((s) => s.id === transport?.selectedCandidatePairId);
          const candidate = (id) => {
            const c = stats.find((s) => s.id === id);
            return c && { type: c.candidateType, address: c.address, port: c.port };
          };
          return (
            selected && {
              local: candidate(selected.localCandidateId),
              remote: candidate(selected.remoteCandidateId),
            }
          );
        };
        window.RTCPeerConnection = class extends Native {
          constructor(...args) {
            super(...args);
            this.addEventListener("connectionstatechange", async () => {
              if (this.connectionState === "connected") paths.push(await pair(this));
              else if (this.connectionState === "failed") paths.push({ failed: true });
            });
          }
        };
      });
    }
    // Saved files are reported to the test.
    // `limits`: the page's own limits, shortened (its wait for a lost sender, say);
    // `relayOnReconnect`: a lost connection is called again through the relay.
    await context.addInitScript(
      ({ pickFolder, limits, relayOnReconnect }) => {
        window.__shareTest = { files: [], relayOnReconnect, ...(limits ? { limits } : {}) };
        const picker = pickFolder ? async () => navigator.storage.getDirectory() : undefined;
        Object.defineProperty(window, "showDirectoryPicker", { value: picker });
      },
      { pickFolder, limits, relayOnReconnect },
    );
    if (holdRelayRequest) {
      // Chromium offers loopback candidates only to pages allowed the camera or microphone;
      // the sender shows "Connecting..." once the recipient's candidates arrive.
      await context.grantPermissions(["camera", "microphone"]);
    }
    const page = await context.newPage();
    const held = { holding: holdRelayRequest, messages: [], server: null };
    if (holdRelayRequest) {
      await page.routeWebSocket(/^ws:/, (socket) => {
        const server = socket.connectToServer();
        held.server = server;
        // What the server sends goes straight on; what the page sends from the relay request
        // on waits while held.
        socket.onMessage((message) => {
          const relayRequest =
            typeof message === "string" && message.includes(`"type":${RELAY_REQUEST}`);
          if (held.holding && (relayRequest || held.messages.length > 0))
            held.messages.push(message);
          else server.send(message);
        });
      });
    }
    const upstreams = [];
    if (socketsTo) {
      await page.routeWebSocket(/^wss?:/, (socket) => upstreams.push(carry(socket, socketsTo)));
    }
    const logPath = resolve(ARTIFACTS, `recipient-${name}.log`);
    page.on("console", (message) =>
      appendFileSync(logPath, `${message.type()}: ${message.text()}\n`),
    );
    page.on("pageerror", (error) => appendFileSync(logPath, `pageerror: ${error.message}\n`));
    const downloads = [];
    page.on("download", (download) => downloads.push(download));
    // Where the page's own WebSockets went, before any routing.
    const sockets = [];
    page.on("websocket", (socket) => sockets.push(socket.url()));
    await page.goto(link);
    const recipient = new Recipient(context, page, downloads, name, held, upstreams);
    recipient.sockets = sockets;
    return recipient;
  }

  constructor(context, page, downloads, name, held, upstreams = []) {
    this.upstreams = upstreams;
    this.sockets = [];
    this.context = context;
    this.page = page;
    this.downloads = downloads;
    this.name = name;
    this.held = held;
  }

  /** Whether a relay request is being held. */
  holdsRelayRequest() {
    return this.held.messages.length > 0;
  }

  /** Sends what was held, in order, and everything after it straight on. */
  releaseRelayRequest() {
    if (!this.held.holding || !this.held.server) throw new Error("nothing is held");
    this.held.holding = false;
    for (const message of this.held.messages.splice(0)) this.held.server.send(message);
  }

  /** Clicks Download without waiting for the files. */
  async startDownload() {
    await this.page.click("#download");
  }

  /** Waits for one of the page's states; an error state fails with its text. */
  async waitForState(states, timeout = 40000) {
    const selector = states.map((s) => `#status[data-state="${s}"]`).join(", ");
    const errorOrState = `${selector}, #status[data-state="error"]`;
    const status = await this.page.waitForSelector(errorOrState, { timeout });
    const state = await status.getAttribute("data-state");
    if (!states.includes(state)) throw new Error(`share page: ${await status.textContent()}`);
    return state;
  }

  /** The candidate pairs the page's peer connections connected over (`watchIce`). */
  async icePaths() {
    return this.page.evaluate(() => window.__icePaths ?? []);
  }

  async files() {
    return this.page.$$eval("li.file", (items) => items.map((item) => item.dataset.path));
  }

  async relay() {
    return this.page.evaluate(() =>
      document.querySelector(".summary")?.textContent?.includes("relay"),
    );
  }

  /**
   * Clicks Download and waits until every file is saved; returns what the page reported saved,
   * the way it saved them, what the downloads hold (a ZIP's files one by one) and each ZIP's
   * entries.
   */
  async downloadAll(timeout = 120000) {
    await this.startDownload();
    await this.waitForState(["done"], timeout);
    const { files: saved, sink } = await this.page.evaluate(() => window.__shareTest);
    const downloaded = [];
    const archives = [];
    for (const download of this.downloads) {
      const path = await download.path();
      const name = download.suggestedFilename();
      // A share of several files or a folder arrives as one ZIP: its files are what arrived.
      if (name.endsWith(".zip") && isZip(path)) {
        const entries = zipEntries(path);
        archives.push({ name, entries });
        for (const entry of entries) downloaded.push({ name: entry.path, sha256: entry.sha256 });
      } else {
        downloaded.push({ name, sha256: sha256(await readFile(path)) });
      }
    }
    return { saved, sink, downloaded, archives };
  }

  /** Every file in the picked folder, with its path, size and SHA-256, sorted by path. */
  async folderContents() {
    return this.page.evaluate(async () => {
      const hex = (buffer) =>
        Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
      const found = [];
      const walk = async (dir, prefix) => {
        for await (const [name, handle] of dir.entries()) {
          const path = prefix + name;
          if (handle.kind === "directory") await walk(handle, `${path}/`);
          else {
            const bytes = await (await handle.getFile()).arrayBuffer();
            found.push([path, bytes.byteLength, hex(await crypto.subtle.digest("SHA-256", bytes))]);
          }
        }
      };
      await walk(await navigator.storage.getDirectory(), "");
      return found.sort((a, b) => (a[0] < b[0] ? -1 : 1));
    });
  }

  async cancel() {
    await this.page.click("#cancel");
    await this.waitForState(["canceled"]);
  }

  async screenshot(label) {
    await this.page.screenshot({
      path: resolve(ARTIFACTS, `recipient-${this.name}-${label}.png`),
    });
  }

  async close() {
    await this.context.close();
    // A closed page does not always report its routed sockets closed.
    for (const upstream of this.upstreams) upstream.terminate();
  }
}

/**
 * Opens `link` (through the relay with `relay`) in a new page of `browser`, receives every file
 * (into a picked folder with `pickFolder`, else as downloads) and gives what the page listed,
 * what it saved, what reached the downloads or the folder, and whether it relayed.
 */
export async function receiveShare(browser, link, name, { relay, pickFolder }) {
  const recipient = await Recipient.open(browser, relay ? relayLink(link) : link, name, {
    pickFolder,
  });
  try {
    await recipient.waitForState(["ready"]);
    const listed = await recipient.files();
    const received = await recipient.downloadAll();
    return {
      ...received,
      listed,
      relay: await recipient.relay(),
      folder: pickFolder ? await recipient.folderContents() : undefined,
    };
  } finally {
    await recipient.close();
  }
}
