// Benchmark: a large file received by browsers without folder access. Chromium and Firefox ESR
// save it through the streamed download (the download worker); Chromium also through private
// storage (the worker blocked), the way the page saved every download before. Measures each
// browser's memory (PSS of its whole process tree) before and at its peak during the transfer,
// and the rate from the Download click to the page's "received". Runs inside
// bench/recipients's loopback-only namespace; prints a table and writes
// results/recipients-DATE-MIB.json.
import { createHash, randomBytes } from "node:crypto";
import {
  appendFileSync,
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
import { ARTIFACTS, waitFor } from "../e2e/lib/env.mjs";
import { launchFirefox, withDefaultRoute } from "../e2e/lib/firefox.mjs";
import { startHost } from "../e2e/lib/host.mjs";
import { launchChromium, relayLink } from "../e2e/lib/recipient.mjs";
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

/** PSS in MiB of a process and each descendant, by command name. */
function treePssByCommand(pid) {
  const byCommand = {};
  for (const member of treeOf(pid)) {
    try {
      const rollup = readFileSync(`/proc/${member}/smaps_rollup`, "utf8");
      // Chromium's processes share one name: its --type tells them apart.
      const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${member}/cmdline`, "utf8"));
      const command =
        readFileSync(`/proc/${member}/comm`, "utf8").trim() + (type ? `:${type[1]}` : "");
      const mib = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]) / 1024;
      byCommand[command] = (byCommand[command] ?? 0) + mib;
    } catch {
      // Ended meanwhile.
    }
  }
  return byCommand;
}

const treePssMiB = (pid) => Object.values(treePssByCommand(pid)).reduce((a, b) => a + b, 0);

/** Samples `pid`'s tree every 250 ms; `stop()` gives the peak and where it was. */
function samplePeak(pid) {
  let peak = treePssMiB(pid);
  let where = treePssByCommand(pid);
  const timer = setInterval(() => {
    const now = treePssByCommand(pid);
    const total = Object.values(now).reduce((a, b) => a + b, 0);
    if (total > peak) [peak, where] = [total, now];
  }, 250);
  return () => {
    clearInterval(timer);
    return { peak, where };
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
async function receive(page, link, name) {
  let sink;
  const logPath = resolve(ARTIFACTS, `bench-recipient-${name}.log`);
  page.on("console", (message) => {
    appendFileSync(logPath, `${message.type()}: ${message.text()}\n`);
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
  try {
    await state(["done"], 1800000);
  } finally {
    await page.screenshot({ path: resolve(ARTIFACTS, `bench-recipient-${name}.png`) });
  }
  return { seconds: (Date.now() - started) / 1000, sink };
}

/** Whether the one file that lands in `dir` is `file` (then removed), once it has its size. */
async function whole(dir, file) {
  const landed = await waitFor(
    () => {
      // A partial download (Chromium's .crdownload, Firefox's .part) is renamed when whole.
      const sizeOf = (f) => statSync(join(dir, f), { throwIfNoEntry: false })?.size;
      const partial = (f) => /\.(crdownload|part)$/.test(f);
      const files = readdirSync(dir).filter((f) => !partial(f) && sizeOf(f) === file.size);
      return files.length === 1 ? join(dir, files[0]) : null;
    },
    { timeout: 120000, what: `a file of ${file.size} bytes in ${dir}` },
  );
  const same = (await sha256File(landed)) === file.sha256;
  rmSync(landed);
  return same;
}

const cases = {
  async "chromium-stream"(link, work, file) {
    return chromiumCase(link, work, file, {}, "chromium-stream");
  },
  async "chromium-private-storage"(link, work, file) {
    return chromiumCase(link, work, file, { serviceWorkers: "block" }, "chromium-private-storage");
  },
  async "firefox-stream"(link, work, file) {
    return firefoxCase(link, file, {}, "firefox-stream");
  },
  async "firefox-private-storage"(link, work, file) {
    const prefs = { "dom.serviceWorkers.enabled": false };
    return firefoxCase(link, file, prefs, "firefox-private-storage");
  },
};

async function firefoxCase(link, file, prefs, name) {
  const removeRoute = withDefaultRoute();
  const firefox = await launchFirefox({ webRtc: false, prefs });
  try {
    const page = await firefox.browser.newPage();
    const pid = firefox.browser.process().pid;
    const result = await measured(pid, () => receive(page, link, name));
    return { ...result, whole: await whole(firefox.downloads, file) };
  } finally {
    await firefox.close();
    removeRoute();
  }
}

async function chromiumCase(link, work, file, contextOptions, name) {
  const downloads = mkdtempSync(join(work, "chromium-downloads-"));
  const browser = await launchChromium({ downloadsPath: downloads });
  try {
    const context = await browser.newContext({ acceptDownloads: true, ...contextOptions });
    // Without folder access, as on Android or with the picker turned off.
    await context.addInitScript(() =>
      Object.defineProperty(window, "showDirectoryPicker", { value: undefined }),
    );
    const page = await context.newPage();
    const pid = childrenOf(process.pid).find(
      (p) => readFileSync(`/proc/${p}/comm`, "utf8").trim() === "chromium",
    );
    const result = await measured(pid, () => receive(page, link, name));
    return { ...result, whole: await whole(downloads, file) };
  } finally {
    await browser.close();
  }
}

async function measured(pid, run) {
  const idle = treePssByCommand(pid);
  const idleMiB = Object.values(idle).reduce((a, b) => a + b, 0);
  const sampler = samplePeak(pid);
  const { seconds, sink } = await run();
  const { peak, where } = sampler();
  const growth = Object.fromEntries(
    Object.entries(where).map(([command, mib]) => [command, round(mib - (idle[command] ?? 0))]),
  );
  return {
    sink,
    seconds,
    idle_mib: round(idleMiB),
    growth_mib: round(peak - idleMiB),
    growth_by_process_mib: growth,
  };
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
    const result = await run(link, work, { size, sha256: digest });
    results.cases[name] = { ...result, mbps: round(size / 1e6 / result.seconds) };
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
  join(out, `recipients-${results.date.slice(0, 10)}-${FILE_MIB}.json`),
  `${JSON.stringify(results, null, 2)}\n`,
);
