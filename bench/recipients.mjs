// Benchmark: a large file received by browsers without folder access. Chromium and Firefox ESR
// save it through the streamed download (the download worker); Chromium also through private
// storage (the worker blocked), the way the page saved every download before. Measures each
// browser's memory (PSS of its whole process tree) before and at its peak during the transfer,
// and the rate from the Download click to the page's "received". Runs inside
// bench/recipients's loopback-only namespace; prints a table and writes results/recipients-*.json.
import { createHash, randomBytes } from "node:crypto";
import {
  createReadStream,
  createWriteStream,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { waitFor } from "../e2e/lib/env.mjs";
import { launchFirefox, withDefaultRoute } from "../e2e/lib/firefox.mjs";
import { startHost } from "../e2e/lib/host.mjs";
import { CHROMIUM_ARGS, relayLink } from "../e2e/lib/recipient.mjs";
import { startServer } from "../e2e/lib/server.mjs";

const MiB = 1024 * 1024;
const FILE_MIB = Number(process.env.SKIFFLY_BENCH_RECIPIENT_MIB ?? 4096);
const ONLY = process.env.SKIFFLY_BENCH_ONLY?.split(",");
const log = (line) => console.log(`# ${line}`);
const round = (value, digits = 1) => Number(value.toFixed(digits));

function childrenOf(parent) {
  const children = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === parent)
        children.push(Number(entry));
    } catch {
      // Ended meanwhile.
    }
  }
  return children;
}

const treeOf = (pid) => [pid, ...childrenOf(pid).flatMap(treeOf)];

/** PSS in MiB of a process and all its descendants. */
function treePssMiB(pid) {
  let kib = 0;
  for (const member of treeOf(pid)) {
    try {
      const rollup = readFileSync(`/proc/${member}/smaps_rollup`, "utf8");
      kib += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]);
    } catch {
      // Ended meanwhile.
    }
  }
  return kib / 1024;
}

/** Samples `pid`'s tree every 250 ms; `stop()` gives the peak. */
function samplePeak(pid) {
  let peak = treePssMiB(pid);
  const timer = setInterval(() => (peak = Math.max(peak, treePssMiB(pid))), 250);
  return () => {
    clearInterval(timer);
    return peak;
  };
}

async function sha256File(path) {
  const hash = createHash("sha256");
  for await (const block of createReadStream(path, { highWaterMark: 4 * MiB })) hash.update(block);
  return hash.digest("hex");
}

/** A file of `mib` MiB: one random 64 MiB block repeated (the bytes are sealed on the way). */
async function bigFile(dir, mib) {
  const path = join(dir, "big.bin");
  const block = randomBytes(Math.min(mib, 64) * MiB);
  const out = createWriteStream(path);
  for (let written = 0; written < mib * MiB; written += block.length) {
    const piece = block.subarray(0, Math.min(block.length, mib * MiB - written));
    if (!out.write(piece)) await new Promise((r) => out.once("drain", r));
  }
  await new Promise((r) => out.end(r));
  return path;
}

/**
 * Opens the link in `page`, clicks Download and waits for the result; returns the seconds
 * taken and the way the page saved (from its console: the test hook would hash in memory).
 */
async function receive(page, link) {
  let sink;
  page.on("console", (message) => {
    const way = /Saving by (\S+)/.exec(message.text());
    if (way) sink = way[1];
  });
  await page.goto(link);
  const state = async (states, timeout) => {
    const selector = [...states, "error"].map((s) => `#status[data-state="${s}"]`).join(", ");
    const status = await page.waitForSelector(selector, { timeout });
    const [now, text] = await status.evaluate((s) => [s.dataset.state, s.textContent]);
    if (!states.includes(now)) throw new Error(`share page: ${text}`);
  };
  await state(["ready"], 60000);
  const started = Date.now();
  await page.click("#download");
  await state(["done"], 3600000);
  return { seconds: (Date.now() - started) / 1000, sink };
}

/** The one file that lands in `dir`, once whole. */
async function landed(dir, size) {
  return waitFor(
    () => {
      const files = readdirSync(dir).filter((f) => statSync(join(dir, f)).size === size);
      return files.length === 1 ? join(dir, files[0]) : null;
    },
    { timeout: 60000, what: `a file of ${size} bytes in ${dir}` },
  );
}

const cases = {
  async "chromium-stream"(link, work) {
    return chromiumCase(link, work, {});
  },
  async "chromium-private-storage"(link, work) {
    return chromiumCase(link, work, { serviceWorkers: "block" });
  },
  async "firefox-stream"(link) {
    const removeRoute = withDefaultRoute();
    const firefox = await launchFirefox({ webRtc: false });
    try {
      const page = await firefox.browser.newPage();
      const pid = firefox.browser.process().pid;
      return await measured(pid, () => receive(page, link), firefox.downloads);
    } finally {
      await firefox.close();
      removeRoute();
    }
  },
};

async function chromiumCase(link, work, contextOptions) {
  const downloads = mkdtempSync(join(work, "chromium-downloads-"));
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: CHROMIUM_ARGS,
    downloadsPath: downloads,
  });
  try {
    const context = await browser.newContext({ acceptDownloads: true, ...contextOptions });
    const page = await context.newPage();
    const pid = childrenOf(process.pid).find(
      (p) => readFileSync(`/proc/${p}/comm`, "utf8").trim() === "chromium",
    );
    return await measured(pid, () => receive(page, link), downloads);
  } finally {
    await browser.close();
  }
}

async function measured(pid, run, downloads) {
  const idle = treePssMiB(pid);
  const peak = samplePeak(pid);
  const { seconds, sink } = await run();
  const peakMiB = peak();
  return { sink, seconds, idle_mib: round(idle), growth_mib: round(peakMiB - idle), downloads };
}

const work = mkdtempSync(join(tmpdir(), "skiffly-bench-recipients-"));
const results = { date: new Date().toISOString(), file_mib: FILE_MIB, cases: {} };
let server, host;
try {
  const path = await bigFile(work, FILE_MIB);
  const size = statSync(path).size;
  const digest = await sha256File(path);
  server = await startServer();
  host = await startHost({ env: { SKIFFLY_TEST_CHOOSER: path } });
  await host.invoke("window.show");
  for (const [name, run] of Object.entries(cases)) {
    if (ONLY && !ONLY.includes(name)) continue;
    await host.clickButton("Files");
    const link = relayLink(await host.link());
    log(`${name}: receiving ${FILE_MIB} MiB through the relay`);
    const result = await run(link, work);
    const saved = await landed(result.downloads, size);
    const whole = (await sha256File(saved)) === digest;
    rmSync(saved);
    delete result.downloads;
    results.cases[name] = { ...result, mbps: round(size / 1e6 / result.seconds), whole };
    log(`${name}: ${JSON.stringify(results.cases[name])}`);
    await host.outcome();
    await host.reset();
  }
} finally {
  await host?.quit();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
}

console.log("| case | saved by | MB/s | browser PSS idle (MiB) | growth at peak (MiB) | whole |");
console.log("|---|---|---|---|---|---|");
for (const [name, c] of Object.entries(results.cases)) {
  console.log(`| ${name} | ${c.sink} | ${c.mbps} | ${c.idle_mib} | ${c.growth_mib} | ${c.whole} |`);
}
const out = resolve(import.meta.dirname, "results");
mkdirSync(out, { recursive: true });
writeFileSync(
  join(out, `recipients-${results.date.slice(0, 10)}.json`),
  `${JSON.stringify(results, null, 2)}\n`,
);
