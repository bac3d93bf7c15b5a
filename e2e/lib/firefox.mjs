// The second recipient: the share page in Debian's Firefox ESR, driven by puppeteer-core over
// WebDriver BiDi. In the test's loopback-only namespace Firefox gathers ICE candidates only
// with a default route (added by `withDefaultRoute`; lo stays the only interface) and with
// its preferences allowing loopback addresses.
import { execFileSync } from "node:child_process";
import { appendFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import puppeteer from "puppeteer-core";
import { ARTIFACTS } from "./env.mjs";

export const FIREFOX = "/usr/bin/firefox-esr";

/** Adds `default dev lo` for the caller's tests; returns how to take it away again. */
export function withDefaultRoute() {
  const route = ["route", "add", "default", "dev", "lo", "src", "127.0.0.1"];
  execFileSync("ip", route);
  return () => execFileSync("ip", ["route", "del", "default", "dev", "lo"]);
}

/**
 * Firefox with WebRTC on loopback allowed, or with WebRTC switched off; `prefs` adds to its
 * preferences.
 */
export async function launchFirefox({ webRtc = true, prefs = {} } = {}) {
  const downloads = mkdtempSync(join(tmpdir(), "skiffly-firefox-downloads-"));
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: FIREFOX,
    headless: true,
    protocol: "webDriverBiDi",
    extraPrefsFirefox: {
      "media.peerconnection.enabled": webRtc,
      "media.peerconnection.ice.loopback": true,
      "media.peerconnection.ice.obfuscate_host_addresses": false,
      "media.peerconnection.ice.default_address_only": false,
      "browser.download.folderList": 2,
      "browser.download.dir": downloads,
      "browser.download.useDownloadDir": true,
      "browser.download.always_ask_before_handling_new_types": false,
      "browser.download.alwaysOpenPanel": false,
      "browser.helperApps.neverAsk.saveToDisk": "application/octet-stream,application/zip",
      ...prefs,
    },
  });
  return {
    browser,
    downloads,
    close: async () => {
      await browser.close();
      rmSync(downloads, { recursive: true, force: true });
    },
  };
}

/**
 * Opens a link in Firefox, downloads every file and returns what the page saved (the files
 * themselves are in the browser's `downloads` folder).
 */
export async function receiveInFirefox(browser, link, name) {
  const page = await browser.newPage();
  const logPath = resolve(ARTIFACTS, `firefox-${name}.log`);
  page.on("console", (message) =>
    appendFileSync(logPath, `${message.type()}: ${message.text()}\n`),
  );
  await page.evaluateOnNewDocument(() => {
    window.__shareTest = { files: [] };
  });
  try {
    await page.goto(link);
    const state = async (states) => {
      const selector = [...states, "error"].map((s) => `#status[data-state="${s}"]`).join(", ");
      const status = await page.waitForSelector(selector, { timeout: 60000 });
      const [now, text] = await status.evaluate((s) => [s.dataset.state, s.textContent]);
      if (!states.includes(now)) throw new Error(`share page in Firefox: ${text}`);
    };
    await state(["ready"]);
    await page.click("#download");
    await state(["done"]);
    await page.screenshot({ path: resolve(ARTIFACTS, `firefox-${name}-done.png`) });
    return await page.evaluate(() => ({
      saved: window.__shareTest.files,
      sink: window.__shareTest.sink,
      text: document.getElementById("status").textContent,
      relay: document.querySelector(".summary")?.textContent?.includes("relay") ?? false,
      webRtc: typeof RTCPeerConnection !== "undefined",
    }));
  } finally {
    await page.close();
  }
}
