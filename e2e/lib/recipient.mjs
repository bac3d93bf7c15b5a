// The recipient: the share page in headless Chromium, which receives the files of a link.
import { readFile } from "node:fs/promises";
import { resolve } from "node:path";
import { chromium } from "playwright-core";
import { ARTIFACTS, sha256 } from "./env.mjs";
import { appendFileSync } from "node:fs";

const CHROMIUM_ARGS = [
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

export function launchChromium() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS });
}

/** The link with the relay forced (`?relay=1` before the fragment). */
export function relayLink(link) {
  const [address, fragment] = link.split("#");
  return `${address}?relay=1#${fragment}`;
}

export class Recipient {
  static async open(browser, link, name) {
    const context = await browser.newContext({ acceptDownloads: true });
    // Saved files are reported to the test; folder access needs a picker, so downloads it is.
    await context.addInitScript(() => {
      window.__shareTest = { files: [] };
      Object.defineProperty(window, "showDirectoryPicker", { value: undefined });
    });
    const page = await context.newPage();
    const logPath = resolve(ARTIFACTS, `recipient-${name}.log`);
    page.on("console", (message) =>
      appendFileSync(logPath, `${message.type()}: ${message.text()}\n`),
    );
    page.on("pageerror", (error) => appendFileSync(logPath, `pageerror: ${error.message}\n`));
    const downloads = [];
    page.on("download", (download) => downloads.push(download));
    await page.goto(link);
    return new Recipient(context, page, downloads, name);
  }

  constructor(context, page, downloads, name) {
    this.context = context;
    this.page = page;
    this.downloads = downloads;
    this.name = name;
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

  async files() {
    return this.page.$$eval("li.file", (items) => items.map((item) => item.dataset.path));
  }

  async relay() {
    return this.page.evaluate(() =>
      document.querySelector(".summary")?.textContent?.includes("relay"),
    );
  }

  /** Clicks Download and waits until every file is saved; returns what was saved. */
  async downloadAll(timeout = 120000) {
    await this.page.click("#download");
    await this.waitForState(["done"], timeout);
    const saved = await this.page.evaluate(() => window.__shareTest.files);
    const downloaded = [];
    for (const download of this.downloads) {
      const path = await download.path();
      downloaded.push({ name: download.suggestedFilename(), sha256: sha256(await readFile(path)) });
    }
    return { saved, downloaded };
  }

  async cancel() {
    await this.page.click("#cancel");
    await this.waitForState(["canceled"]);
  }

  async screenshot(label) {
    await this.page.screenshot({ path: resolve(ARTIFACTS, `recipient-${this.name}-${label}.png`) });
  }

  close() {
    return this.context.close();
  }
}
