// Benchmarks: the page's script size, start-up against a bare web view window, relay and
// direct shares through the host's native send path against bare native senders, a
// browser-only reference, and the sender's memory under load. Runs inside bench/run's private
// loopback-only namespace. Prints one table and writes the same figures to
// results/YYYY-MM-DD.json.
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import {
  appendFileSync,
  createReadStream,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { brotliCompressSync, constants as zlib } from "node:zlib";
import { ARTIFACTS, BUILD_DIR, LISTEN, SHARE_ORIGIN, waitFor } from "../e2e/lib/env.mjs";
import { startHost } from "../e2e/lib/host.mjs";
import { launchChromium, relayLink } from "../e2e/lib/recipient.mjs";
import { startServer } from "../e2e/lib/server.mjs";

const BENCH_DIR = import.meta.dirname;

const MiB = 1024 * 1024;
const FILE_MIB = Number(process.env.SKIFFLY_BENCH_MIB ?? 256);
const LOAD_MIB = Number(process.env.SKIFFLY_BENCH_LOAD_MIB ?? 2048);
const RUNS = Number(process.env.SKIFFLY_BENCH_RUNS ?? 5);
const REPEATS = Number(process.env.SKIFFLY_BENCH_REPEATS ?? 3);
const CHUNK = 16384;
const BARE_WINDOW = process.env.SKIFFLY_BENCH_BARE_WINDOW;
const WEBRTCBIN_SENDER = process.env.SKIFFLY_BENCH_WEBRTCBIN_SENDER;
// Seconds of `perf record -g` on the host during the direct transfer (0: none).
const PERF_SECONDS = Number(process.env.SKIFFLY_BENCH_PERF ?? 0);
// The bare native senders (bench/relay_sender.cpp, bench/direct_sender.cpp) that the build
// makes; each may be named apart from the build.
const RELAY_SENDER =
  process.env.SKIFFLY_BENCH_RELAY_SENDER ?? resolve(BUILD_DIR, "bench/skiffly-bench-relay-sender");
const DIRECT_SENDER =
  process.env.SKIFFLY_BENCH_DIRECT_SENDER ??
  resolve(BUILD_DIR, "bench/skiffly-bench-direct-sender");

const results = {
  date: new Date().toISOString(),
  file_mib: FILE_MIB,
  load_mib: LOAD_MIB,
  startup_runs: RUNS,
  transfer_repeats: REPEATS,
  not_measured: {},
};
const log = (line) => console.log(`# ${line}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);
const round = (value, digits = 1) => (value == null ? null : Number(value.toFixed(digits)));

// ---- processes and memory -------------------------------------------------------------------

function statOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { ppid: Number(fields[1]), starttime: Number(fields[19]) };
}

/** CPU seconds used so far, summed by command name, over every process in the namespace's view. */
function cpuByCommand() {
  const byCommand = {};
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const command = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      byCommand[command] =
        (byCommand[command] ?? 0) + (Number(fields[11]) + Number(fields[12])) / 100;
    } catch {
      // Ended meanwhile.
    }
  }
  return byCommand;
}

function cpuSince(before) {
  const after = cpuByCommand();
  const spent = {};
  for (const [command, seconds] of Object.entries(after)) {
    const delta = seconds - (before[command] ?? 0);
    if (delta >= 0.05) spent[command] = round(delta, 2);
  }
  return spent;
}

/**
 * CPU seconds used so far by a process and its descendants, per command name. The namespace
 * is the network's only: /proc shows every process of the machine, other users' hosts and
 * browsers among them, so a sender is measured by its own process tree, never by name.
 */
function treeCpu(pid) {
  const byCommand = {};
  for (const member of treeOf(pid)) {
    try {
      const stat = readFileSync(`/proc/${member}/stat`, "utf8");
      const command = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      byCommand[`${command}:${member}`] = (Number(fields[11]) + Number(fields[12])) / 100;
    } catch {
      // Ended meanwhile.
    }
  }
  return byCommand;
}

/** Chromium's own process (this script's child): the recipient's CPU is its tree's. */
function browserPid() {
  const found = childrenOf(process.pid).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "chromium";
    } catch {
      return false;
    }
  });
  if (found.length !== 1) throw new Error(`${found.length} Chromium processes started here`);
  return found[0];
}

/** What a tree spent since `before` (a treeCpu record), per command name. */
function treeCpuSince(pid, before) {
  const spent = {};
  for (const [key, seconds] of Object.entries(treeCpu(pid))) {
    const command = key.slice(0, key.lastIndexOf(":"));
    spent[command] = round((spent[command] ?? 0) + seconds - (before[key] ?? 0), 2);
  }
  return spent;
}

const sumOf = (record) => Object.values(record ?? {}).reduce((sum, value) => sum + value, 0);

/** CPU seconds per MiB from a per-command record, for `bytes` sent. */
function cpuPerMib(spent, bytes) {
  return round(sumOf(spent) / (bytes / MiB), 3);
}

async function sha256File(path) {
  const hash = createHash("sha256");
  for await (const chunk of createReadStream(path)) hash.update(chunk);
  return hash.digest("hex");
}

/**
 * A call-graph profile of the host and its web engine's processes for PERF_SECONDS, a second
 * into the transfer, written to
 * artifacts/perf-host.data (`perf report -i` reads it).
 */
async function profileHost(pid) {
  await sleep(1000);
  const perf = spawn(
    "perf",
    [
      "record",
      "-g",
      "-p",
      treeOf(pid).join(","),
      "-o",
      resolve(ARTIFACTS, "perf-host.data"),
      "--",
      "sleep",
      String(PERF_SECONDS),
    ],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  perf.stderr.on("data", (d) => appendFileSync(resolve(ARTIFACTS, "perf.log"), d));
  await new Promise((r) => perf.on("exit", r));
}

/** The host's log (the driver's output) from `offset` on. */
function hostLogSince(offset) {
  const text = readFileSync(resolve(ARTIFACTS, "host.log"));
  return text.subarray(offset).toString("utf8");
}

function hostLogSize() {
  try {
    return statSync(resolve(ARTIFACTS, "host.log")).size;
  } catch {
    return 0;
  }
}

function childrenOf(parent) {
  const children = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (statOf(entry).ppid === parent) children.push(Number(entry));
    } catch {
      // Ended meanwhile.
    }
  }
  return children;
}

function treeOf(pid) {
  return [pid, ...childrenOf(pid).flatMap(treeOf)];
}

/** PSS in KiB of a process and every descendant (the web view's web and network processes). */
function treePssKiB(pid) {
  return Object.values(treePssByCommand(pid)).reduce((a, b) => a + b, 0);
}

/** The same, per command name: where the memory is. */
function treePssByCommand(pid) {
  const byCommand = {};
  for (const member of treeOf(pid)) {
    try {
      const rollup = readFileSync(`/proc/${member}/smaps_rollup`, "utf8");
      const command = readFileSync(`/proc/${member}/comm`, "utf8").trim();
      byCommand[command] = (byCommand[command] ?? 0) + Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]);
    } catch {
      // Ended meanwhile.
    }
  }
  return byCommand;
}

const mibByCommand = (byCommand) =>
  Object.fromEntries(
    Object.entries(byCommand).map(([command, kib]) => [command, round(kib / 1024)]),
  );

/**
 * A process's exec time on the wall clock, in ms. /proc gives its start in clock ticks since
 * boot (10 ms steps); /proc/uptime read beside Date.now() converts that to the wall clock that
 * the page's performance.timeOrigin uses.
 */
function execTimeMs(pid) {
  const now = Date.now();
  const uptime = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return now - (uptime - statOf(pid).starttime / 100) * 1000;
}

/** Samples a process tree's PSS until stopped; resolves the peak in KiB. */
function samplePss(pid, interval = 200) {
  let peak = 0;
  let running = true;
  const done = (async () => {
    while (running) {
      const byCommand = treePssByCommand(pid);
      const total = Object.values(byCommand).reduce((a, b) => a + b, 0);
      if (total > peak) {
        peak = total;
        results.load_peak_pss_by_process_mib = mibByCommand(byCommand);
      }
      await sleep(interval);
    }
    return peak;
  })();
  return {
    stop: () => {
      running = false;
      return done;
    },
  };
}

// ---- 6: script size -------------------------------------------------------------------------

function scriptSize() {
  const dir = resolve(BUILD_DIR, "page/dist/assets");
  const scripts = readdirSync(dir).filter((name) => name.endsWith(".js"));
  const bytes = Buffer.concat(scripts.map((name) => readFileSync(join(dir, name))));
  const brotli = brotliCompressSync(bytes, {
    params: {
      [zlib.BROTLI_PARAM_QUALITY]: 11,
      [zlib.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
  results.script_bytes = bytes.length;
  results.script_brotli_bytes = brotli.length;
  results.script_files = scripts;
}

// ---- 4: start-up and idle memory ------------------------------------------------------------

const PAINT_PROBE = `return {timeOrigin: performance.timeOrigin,
  loadEnd: performance.timing.loadEventEnd,
  fcp: (performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime ?? null,
  visibility: document.visibilityState}`;

async function hostStartup() {
  const host = await startHost();
  try {
    const [pid] = childrenOf(host.webdriver.pid);
    const exec = execTimeMs(pid);
    const probe = await waitFor(
      async () => {
        const p = await host.script(PAINT_PROBE);
        return p.loadEnd > 0 && p.fcp !== null ? p : null;
      },
      { timeout: 10000, interval: 20, what: "the host's page to paint" },
    ).catch(async () => host.script(PAINT_PROBE));
    await sleep(Math.max(0, exec + 5000 - Date.now()));
    const pss = treePssKiB(pid);
    return { ...paintTimes(probe, exec), pss_kib: pss };
  } finally {
    await host.quit();
  }
}

function paintTimes(probe, exec) {
  return {
    load_ms: probe.loadEnd > 0 ? probe.loadEnd - exec : null,
    paint_ms: probe.fcp !== null ? probe.timeOrigin + probe.fcp - exec : null,
    visibility: probe.visibility,
  };
}

async function bareStartup() {
  const child = spawn(BARE_WINDOW, [], { stdio: ["ignore", "pipe", "pipe"] });
  child.stderr.on("data", (d) => appendFileSync(resolve(ARTIFACTS, "bare-window.log"), d));
  const exited = new Promise((r) => child.on("exit", r));
  try {
    const exec = execTimeMs(child.pid);
    const line = await new Promise((resolveLine, reject) => {
      let text = "";
      child.stdout.on("data", (d) => {
        text += d;
        if (text.includes("\n")) resolveLine(text.split("\n")[0]);
      });
      setTimeout(() => reject(new Error("the bare window did not paint in 15 s")), 15000);
    });
    const probe = JSON.parse(line);
    await sleep(Math.max(0, exec + 5000 - Date.now()));
    return {
      ...paintTimes({ ...probe, visibility: "visible" }, exec),
      pss_kib: treePssKiB(child.pid),
    };
  } finally {
    child.kill("SIGTERM");
    await exited;
  }
}

async function startup() {
  const host = [];
  const bare = [];
  // Alternating, so that the machine's changing load falls on both alike.
  for (let i = 0; i < RUNS; i++) {
    host.push(await hostStartup());
    bare.push(await bareStartup());
    log(
      `start-up run ${i + 1}: host ${JSON.stringify(host.at(-1))} bare ${JSON.stringify(bare.at(-1))}`,
    );
  }
  const med = (list, key) => {
    const values = list.map((r) => r[key]).filter((v) => v !== null);
    return values.length === list.length ? median(values) : null;
  };
  results.startup_paint_ms = round(med(host, "paint_ms"), 0);
  results.startup_load_ms = round(med(host, "load_ms"), 0);
  results.bare_paint_ms = round(med(bare, "paint_ms"), 0);
  results.bare_load_ms = round(med(bare, "load_ms"), 0);
  results.idle_pss_mib = round(med(host, "pss_kib") / 1024);
  results.bare_idle_pss_mib = round(med(bare, "pss_kib") / 1024);
  results.host_visibility_at_start = host[0].visibility;
  if (results.startup_paint_ms === null) {
    results.not_measured.startup_paint_ms = `the host's page recorded no paint within 10 s (its window starts ${host[0].visibility}); load end given instead`;
  }
}

// ---- 2 and 1: transfers through the real host -----------------------------------------------

/**
 * The share page in Chromium as a user runs it: no test hook in the page, downloads saved by
 * the browser. Timed from the Download click to "done"; the saved file's digest is taken after.
 */
async function receiveTimed(browser, link, name) {
  const context = await browser.newContext({ acceptDownloads: true });
  await context.addInitScript(() =>
    Object.defineProperty(window, "showDirectoryPicker", { value: undefined }),
  );
  const page = await context.newPage();
  page.on("console", (m) =>
    appendFileSync(resolve(ARTIFACTS, `bench-${name}.log`), `${m.type()}: ${m.text()}\n`),
  );
  try {
    const downloads = [];
    page.on("download", (d) => downloads.push(d));
    await page.goto(link);
    await page.waitForSelector('#status[data-state="ready"], #status[data-state="error"]', {
      timeout: 40000,
    });
    const started = Date.now();
    await page.click("#download");
    const status = await page.waitForSelector(
      '#status[data-state="done"], #status[data-state="error"]',
      { timeout: 1800000 },
    );
    const ms = Date.now() - started;
    if ((await status.getAttribute("data-state")) !== "done") {
      throw new Error(`share page: ${await status.textContent()}`);
    }
    const relay = await page.evaluate(() =>
      document.querySelector(".summary")?.textContent?.includes("relay"),
    );
    await waitFor(() => downloads.length > 0, { what: "the download" });
    // Downloads go with their context: digested before it closes.
    const saved = await downloads[0].path();
    return {
      ms,
      relay,
      size: statSync(saved).size,
      sha256: await sha256File(saved),
    };
  } finally {
    await context.close();
  }
}

/**
 * One share through the native path: "Files" is clicked in the host's window, the host's
 * chooser answers with SKIFFLY_TEST_CHOOSER (the host was started with it pointing at `path`),
 * the host holds the file and streams it. The host's log must show it streamed the file itself.
 */
async function hostTransfer(
  host,
  browser,
  path,
  { relay, name, sampleMemory = false, profile: wanted = false },
) {
  const pid = host.pid();
  await host.clickButton("Files");
  const link = await host.link();
  const idle = treePssKiB(pid);
  if (sampleMemory) results.load_idle_pss_by_process_mib = mibByCommand(treePssByCommand(pid));
  const sampler = sampleMemory ? samplePss(pid) : null;
  try {
    const logAt = hostLogSize();
    const cpu = cpuByCommand();
    const senderCpu = treeCpu(pid);
    const recipientCpu = treeCpu(browserPid());
    const profile = wanted && PERF_SECONDS > 0 ? profileHost(pid) : null;
    const got = await receiveTimed(browser, relay ? relayLink(link) : link, name);
    results[`${name}_sender_cpu_seconds`] = treeCpuSince(pid, senderCpu);
    results[`${name}_recipient_cpu_seconds`] = treeCpuSince(browserPid(), recipientCpu);
    await profile;
    results[`${name}_cpu_seconds`] = cpuSince(cpu);
    const expected = statSync(path).size;
    if (got.size !== expected) throw new Error(`received ${got.size} of ${expected} bytes`);
    if (got.relay !== relay) throw new Error(`went ${got.relay ? "through the relay" : "direct"}`);
    if (got.sha256 !== (await sha256File(path)))
      throw new Error("the received file's digest differs from the original's");
    const kind = relay ? "relay" : "data channel";
    const streamed = await waitFor(
      () => hostLogSince(logAt).includes(`: ${expected} bytes, host-sealed, ${kind}`),
      { timeout: 5000, what: "the host's log of its native stream" },
    ).catch(() => false);
    if (!streamed) throw new Error("the host's log shows no native stream of the file");
    results[`${name}_native_stream`] = true;
    const sent = /: sent \d+ bytes in (\d+) ms/.exec(hostLogSince(logAt));
    if (sent) results[`${name}_host_stream_mbps`] = round(mbps(expected, Number(sent[1])));
    return {
      ...got,
      mbps: mbps(expected, got.ms),
      idle_kib: idle,
      peak_kib: await sampler?.stop(),
    };
  } finally {
    await sampler?.stop();
    await host.reset().catch((e) => log(`back to the drop zone failed: ${e.message}`));
  }
}

// ---- raw references -------------------------------------------------------------------------

/**
 * A share from a bare native sender that seals with the host's transfer code, through the same
 * server to the same share page as ours, received and timed as ours is. `relay` forces the relay
 * in the link; otherwise the page connects direct. The sender prints "share\t<key>\t<id>" once
 * logged in, then "sent" and "done"; it ends when its input closes.
 */
async function bareShare(browser, path, { program, relay, name }) {
  const [address, port] = LISTEN.split(":");
  const sender = spawn(program, [address, port, path], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  const senderLog = resolve(ARTIFACTS, `bench-${name}-sender.log`);
  sender.stderr.on("data", (d) => appendFileSync(senderLog, d));
  const exited = new Promise((r) => sender.on("exit", (code, signal) => r(code ?? signal)));
  const lines = createInterface({ input: sender.stdout });
  lines.on("line", (line) => {
    if (!line.startsWith("share\t")) appendFileSync(senderLog, `${line}\n`);
  });
  try {
    const share = await withTimeout(
      20000,
      `the ${name} sender's login`,
      Promise.race([
        new Promise((r) => lines.on("line", (line) => line.startsWith("share\t") && r(line))),
        exited.then((code) => {
          throw new Error(`the ${name} sender ended (${code})`);
        }),
      ]),
    );
    const [, keyText, id] = share.split("\t");
    const cpu = treeCpu(sender.pid);
    const recipientCpu = treeCpu(browserPid());
    const got = await receiveTimed(
      browser,
      `${SHARE_ORIGIN}/quick${relay ? "?relay=1" : ""}#${keyText},${id},R`,
      `${name}-reference`,
    );
    const sender_cpu_seconds = treeCpuSince(sender.pid, cpu);
    const recipient_cpu_seconds = treeCpuSince(browserPid(), recipientCpu);
    if (got.relay !== relay)
      throw new Error(`the reference went ${got.relay ? "through the relay" : "direct"}`);
    if (got.size !== statSync(path).size)
      throw new Error(`the reference delivered ${got.size} bytes`);
    if (got.sha256 !== (await sha256File(path)))
      throw new Error("the reference's file arrived with another digest");
    return {
      mbps: mbps(got.size, got.ms),
      sender_cpu_seconds,
      recipient_cpu_seconds,
    };
  } finally {
    sender.stdin.end();
    const timer = setTimeout(() => sender.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  }
}

/**
 * The relay without the application: bench/relay_sender in 507904-byte RELAY_DATA frames
 * within the server's budget.
 */
function nativeRelay(browser, path) {
  return bareShare(browser, path, { program: RELAY_SENDER, relay: true, name: "relay" });
}

/**
 * The direct path with our packets and the real share page but none of the application:
 * bench/direct_sender, a bare webrtcbin answering the page's offer, sends the host's sealed
 * packets over the page's data channel with the raw reference's back-pressure. Beside ours and
 * the raw reference it tells the sender's share of the gap between them from the page's.
 */
function sealedDirect(browser, path) {
  return bareShare(browser, path, { program: DIRECT_SENDER, relay: false, name: "direct" });
}

/**
 * The direct path without our code: bench/webrtcbin_sender (a bare webrtcbin) sends the file in
 * 16 KiB messages as fast as back-pressure allows to a peer connection in the same Chromium.
 * Signalling goes through its stdin and stdout; timed in the page from its channel's arrival to
 * the last byte. Resolves the rate and the CPU seconds spent meanwhile, sender included.
 */
async function rawWebrtcbin(browser, path, total) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const sender = spawn(WEBRTCBIN_SENDER, [path], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  sender.stderr.on("data", (d) =>
    appendFileSync(resolve(ARTIFACTS, "bench-webrtcbin-sender.log"), d),
  );
  const exited = new Promise((r) => sender.on("exit", (code, signal) => r(code ?? signal)));
  let signallingFailed;
  const signalling = new Promise((_, reject) => (signallingFailed = reject));
  const senderEnded = exited.then((code) => {
    throw new Error(`the webrtcbin sender ended early (${code})`);
  });
  const cpu = cpuByCommand();
  // The bare sender's own CPU from its offer on: once GStreamer and its plugins are loaded,
  // as the host's are before a share.
  let senderCpu = null;
  let recipientCpu = null;
  try {
    await page.goto("about:blank");
    await page.exposeFunction("toSender", (line) => sender.stdin.write(`${line}\n`));
    const received = page.evaluate((total) => {
      const pc = new RTCPeerConnection();
      window.benchConnection = pc;
      pc.onicecandidate = ({ candidate }) =>
        candidate?.candidate &&
        window.toSender(`candidate\t${candidate.sdpMLineIndex}\t${candidate.candidate}`);
      return new Promise((resolve) => {
        pc.ondatachannel = ({ channel }) => {
          channel.binaryType = "arraybuffer";
          const started = performance.now();
          let bytes = 0;
          channel.onmessage = ({ data }) => {
            bytes += data.byteLength;
            if (bytes >= total) resolve(performance.now() - started);
          };
        };
      });
    }, total);
    // In the order the sender said them: its offer before its candidates.
    let signalled = Promise.resolve();
    createInterface({ input: sender.stdout }).on("line", (line) => {
      const [kind, ...fields] = line.split("\t");
      signalled = signalled
        .then(() => {
          if (kind === "offer") {
            senderCpu = treeCpu(sender.pid);
            recipientCpu = treeCpu(browserPid());
            return page.evaluate(async (sdp) => {
              const pc = window.benchConnection;
              await pc.setRemoteDescription({ type: "offer", sdp: atob(sdp) });
              await pc.setLocalDescription();
              window.toSender(`answer\t${btoa(pc.localDescription.sdp)}`);
            }, fields[0]);
          }
          if (kind === "candidate") {
            return page.evaluate(
              ([index, candidate]) =>
                window.benchConnection.addIceCandidate({
                  sdpMLineIndex: Number(index),
                  candidate,
                }),
              fields,
            );
          }
          log(`webrtcbin sender: ${line}`);
        })
        .catch(signallingFailed);
    });
    const ms = await withTimeout(
      Math.max(120000, total / 1000),
      "the raw webrtcbin transfer",
      Promise.race([received, senderEnded, signalling]),
    );
    return {
      mbps: mbps(total, ms),
      cpu_seconds: cpuSince(cpu),
      sender_cpu_seconds: treeCpuSince(sender.pid, senderCpu ?? {}),
      recipient_cpu_seconds: treeCpuSince(browserPid(), recipientCpu ?? {}),
    };
  } finally {
    senderEnded.catch(() => {});
    signalling.catch(() => {});
    sender.stdin.end();
    const timer = setTimeout(() => sender.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
    await context.close();
  }
}

/**
 * Two peer connections in one Chromium page: 16 KiB messages with back-pressure. Chromium lists
 * the machine's interfaces (loopback among them, with --allow-loopback-in-peer-connection) only
 * to pages allowed the camera or microphone; otherwise it gathers on the default route's
 * address alone, and the loopback-only namespace has no route, so neither side would have a
 * candidate. The share page needs no such grant: the host's webrtcbin offers 127.0.0.1 and
 * Chromium answers its checks.
 */
async function browserOnly(browser, total) {
  const context = await browser.newContext();
  await context.grantPermissions(["camera", "microphone"]);
  const page = await context.newPage();
  try {
    await page.goto("about:blank");
    const ms = await withTimeout(
      120000,
      "the browser-only transfer",
      page.evaluate(
        async ({ total, chunk }) => {
          const a = new RTCPeerConnection();
          const b = new RTCPeerConnection();
          const dc = a.createDataChannel("bench");
          let received = 0;
          let finished;
          const done = new Promise((r) => (finished = r));
          b.ondatachannel = (e) => {
            e.channel.binaryType = "arraybuffer";
            e.channel.onmessage = (m) => {
              received += m.data.byteLength;
              if (received >= total) finished(performance.now());
            };
          };
          // Whole descriptions after gathering: no candidate can arrive before its description.
          const gathered = (pc) =>
            new Promise((r) => {
              if (pc.iceGatheringState === "complete") r();
              pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && r();
            });
          await a.setLocalDescription();
          await gathered(a);
          await b.setRemoteDescription(a.localDescription);
          await b.setLocalDescription();
          await gathered(b);
          await a.setRemoteDescription(b.localDescription);
          if (dc.readyState !== "open") await new Promise((r) => (dc.onopen = r));
          const message = new Uint8Array(chunk);
          dc.bufferedAmountLowThreshold = 1024 * 1024;
          const started = performance.now();
          for (let sent = 0; sent < total; sent += chunk) {
            if (dc.bufferedAmount > 4 * 1024 * 1024) {
              await new Promise((r) => (dc.onbufferedamountlow = r));
            }
            dc.send(message);
          }
          const ended = await done;
          a.close();
          b.close();
          return ended - started;
        },
        { total, chunk: CHUNK },
      ),
    );
    return mbps(total, ms);
  } finally {
    await context.close();
  }
}

function withTimeout(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took over ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// ---- the run --------------------------------------------------------------------------------

// The file every share of the run sends: the host's chooser answers with this path.
function writeFileOf(dir, mib) {
  const path = join(dir, "shared.bin");
  writeFileSync(path, "");
  for (let left = mib; left > 0; left -= 64) {
    appendFileSync(path, randomBytes(Math.min(left, 64) * MiB));
  }
  return { path, size: mib * MiB };
}

async function step(name, body) {
  const started = Date.now();
  try {
    await body();
    log(`${name}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  } catch (error) {
    log(`${name} failed: ${error.stack ?? error}`);
    results.not_measured[name] = `failed: ${String(error.message ?? error).split("\n")[0]}`;
  }
}

const only = new Set(
  (process.env.SKIFFLY_BENCH_ONLY ?? "size,startup,relay,direct,browser,load").split(","),
);
const work = mkdtempSync(join(tmpdir(), "skiffly-bench-"));
let server, host, browser;
try {
  if (only.has("size")) await step("script_size", async () => scriptSize());
  if (only.has("startup")) await step("startup", startup);

  const file = writeFileOf(work, FILE_MIB);
  server = await startServer();
  browser = await launchChromium();
  host = await startHost({
    env: { SKIFFLY_TEST_CHOOSER: file.path, SKIFFLY_LOG: "info" },
  });
  // A shown window renders and runs its timers at full rate, as a user's does;
  // SKIFFLY_BENCH_WINDOW=hidden leaves it hidden to tell the rendering's share apart.
  results.window = process.env.SKIFFLY_BENCH_WINDOW === "hidden" ? "hidden" : "shown";
  if (results.window === "shown") await host.invoke("window.show");

  // Ours and its reference alternate, REPEATS times each, so that the machine's changing
  // load falls on both alike; the table gives medians, the JSON every run.
  const medianOf = (runs, key) => {
    const values = runs.map((run) => run[key]).filter((v) => v != null);
    return values.length ? round(median(values), key === "mbps" ? 1 : 3) : null;
  };
  const ratioOf = (a, b, digits = 2) =>
    a != null && b != null && b > 0 ? round(a / b, digits) : null;
  if (only.has("relay")) {
    const ours = [];
    const native = [];
    for (let i = 0; i < REPEATS; i++) {
      await step(`relay run ${i + 1}`, async () => {
        const got = await hostTransfer(host, browser, file.path, {
          relay: true,
          name: "relay",
        });
        ours.push({
          mbps: round(got.mbps),
          host_stream_mbps: results.relay_host_stream_mbps,
          sender_cpu_s_per_mib: cpuPerMib(results.relay_sender_cpu_seconds, file.size),
          recipient_cpu_s_per_mib: cpuPerMib(results.relay_recipient_cpu_seconds, file.size),
        });
      });
      await step(`relay_native_mbps run ${i + 1}`, async () => {
        const reference = await nativeRelay(browser, file.path);
        results.relay_native_sender_cpu_seconds = reference.sender_cpu_seconds;
        results.relay_native_recipient_cpu_seconds = reference.recipient_cpu_seconds;
        native.push({
          mbps: round(reference.mbps),
          sender_cpu_s_per_mib: cpuPerMib(reference.sender_cpu_seconds, file.size),
          recipient_cpu_s_per_mib: cpuPerMib(reference.recipient_cpu_seconds, file.size),
        });
      });
    }
    results.relay_runs = ours;
    results.relay_native_runs = native;
    results.relay_mbps = medianOf(ours, "mbps");
    results.relay_sender_cpu_s_per_mib = medianOf(ours, "sender_cpu_s_per_mib");
    results.relay_recipient_cpu_s_per_mib = medianOf(ours, "recipient_cpu_s_per_mib");
    results.relay_native_mbps = medianOf(native, "mbps");
    results.relay_native_sender_cpu_s_per_mib = medianOf(native, "sender_cpu_s_per_mib");
    results.relay_native_recipient_cpu_s_per_mib = medianOf(native, "recipient_cpu_s_per_mib");
    results.relay_ratio = ratioOf(results.relay_mbps, results.relay_native_mbps);
  }
  if (only.has("direct")) {
    const ours = [];
    const raw = [];
    const sealed = [];
    for (let i = 0; i < REPEATS; i++) {
      await step(`direct run ${i + 1}`, async () => {
        const got = await hostTransfer(host, browser, file.path, {
          relay: false,
          name: "direct",
          profile: i === 0,
        });
        ours.push({
          mbps: round(got.mbps),
          host_stream_mbps: results.direct_host_stream_mbps,
          sender_cpu_s_per_mib: cpuPerMib(results.direct_sender_cpu_seconds, file.size),
          recipient_cpu_s_per_mib: cpuPerMib(results.direct_recipient_cpu_seconds, file.size),
        });
      });
      await step(`direct_raw_webrtcbin_mbps run ${i + 1}`, async () => {
        const got = await rawWebrtcbin(browser, file.path, file.size);
        results.direct_raw_webrtcbin_cpu_seconds = got.cpu_seconds;
        results.direct_raw_webrtcbin_sender_cpu_seconds = got.sender_cpu_seconds;
        results.direct_raw_webrtcbin_recipient_cpu_seconds = got.recipient_cpu_seconds;
        raw.push({
          mbps: round(got.mbps),
          sender_cpu_s_per_mib: cpuPerMib(got.sender_cpu_seconds, file.size),
          recipient_cpu_s_per_mib: cpuPerMib(got.recipient_cpu_seconds, file.size),
        });
      });
      await step(`direct_sealed_mbps run ${i + 1}`, async () => {
        const got = await sealedDirect(browser, file.path);
        results.direct_sealed_sender_cpu_seconds = got.sender_cpu_seconds;
        results.direct_sealed_recipient_cpu_seconds = got.recipient_cpu_seconds;
        sealed.push({
          mbps: round(got.mbps),
          sender_cpu_s_per_mib: cpuPerMib(got.sender_cpu_seconds, file.size),
          recipient_cpu_s_per_mib: cpuPerMib(got.recipient_cpu_seconds, file.size),
        });
      });
    }
    results.direct_runs = ours;
    results.direct_raw_webrtcbin_runs = raw;
    results.direct_mbps = medianOf(ours, "mbps");
    results.direct_sender_cpu_s_per_mib = medianOf(ours, "sender_cpu_s_per_mib");
    results.direct_recipient_cpu_s_per_mib = medianOf(ours, "recipient_cpu_s_per_mib");
    results.direct_raw_webrtcbin_mbps = medianOf(raw, "mbps");
    results.direct_raw_webrtcbin_sender_cpu_s_per_mib = medianOf(raw, "sender_cpu_s_per_mib");
    results.direct_raw_webrtcbin_recipient_cpu_s_per_mib = medianOf(raw, "recipient_cpu_s_per_mib");
    results.direct_sealed_runs = sealed;
    results.direct_sealed_mbps = medianOf(sealed, "mbps");
    results.direct_sealed_sender_cpu_s_per_mib = medianOf(sealed, "sender_cpu_s_per_mib");
    results.direct_sealed_recipient_cpu_s_per_mib = medianOf(sealed, "recipient_cpu_s_per_mib");
    results.direct_ratio = ratioOf(results.direct_mbps, results.direct_raw_webrtcbin_mbps);
    // The share page's part of the gap (sealed against raw, both bare senders) and our
    // sender's (ours against sealed, both to the share page).
    results.direct_page_ratio = ratioOf(
      results.direct_sealed_mbps,
      results.direct_raw_webrtcbin_mbps,
    );
    results.direct_sealed_ratio = ratioOf(results.direct_mbps, results.direct_sealed_mbps);
    results.direct_sender_cpu_ratio = ratioOf(
      results.direct_sender_cpu_s_per_mib,
      results.direct_raw_webrtcbin_sender_cpu_s_per_mib,
    );
  }
  if (only.has("browser")) {
    await step("browser_only", async () => {
      results.browser_only_mbps = round(await browserOnly(browser, file.size));
    });
  }
  if (only.has("load")) {
    await step("memory_under_load", async () => {
      rmSync(file.path);
      const load = writeFileOf(work, LOAD_MIB);
      const ours = await hostTransfer(host, browser, load.path, {
        relay: false,
        name: "load",
        sampleMemory: true,
      });
      results.load_idle_pss_mib = round(ours.idle_kib / 1024);
      results.load_peak_pss_mib = round(ours.peak_kib / 1024);
      results.load_pss_growth_mib = round((ours.peak_kib - ours.idle_kib) / 1024);
      results.load_sender_cpu_s_per_mib = cpuPerMib(results.load_sender_cpu_seconds, load.size);
      results.load_direct_mbps = round(ours.mbps);
    });
  }
} finally {
  await browser?.close().catch(() => {});
  await host?.quit().catch(() => {});
  await server?.stop().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}

// What was not measured, and why: the first failure among a figure's runs.
const failureOf = (prefix) =>
  Object.entries(results.not_measured).find(([step]) => step.startsWith(prefix))?.[1];
for (const [key, prefix] of [
  ["direct_mbps", "direct run"],
  ["direct_raw_webrtcbin_mbps", "direct_raw_webrtcbin_mbps run"],
  ["direct_sealed_mbps", "direct_sealed_mbps run"],
  ["relay_mbps", "relay run"],
  ["relay_native_mbps", "relay_native_mbps run"],
]) {
  if (results[key] == null) results.not_measured[key] ??= failureOf(prefix) ?? "not run";
}
for (const [key, parts] of [
  ["direct_ratio", ["direct_mbps", "direct_raw_webrtcbin_mbps"]],
  ["direct_page_ratio", ["direct_sealed_mbps", "direct_raw_webrtcbin_mbps"]],
  ["direct_sealed_ratio", ["direct_mbps", "direct_sealed_mbps"]],
  ["relay_ratio", ["relay_mbps", "relay_native_mbps"]],
]) {
  if (results[key] == null) {
    const missing = parts.find((part) => results[part] == null);
    results.not_measured[key] ??= missing
      ? `${missing}: ${results.not_measured[missing]}`
      : "not run";
  }
}
results.direct_ratio ??= null;
results.direct_page_ratio ??= null;
results.direct_sealed_ratio ??= null;
results.relay_ratio ??= null;

const rows = [
  ["page script, uncompressed", results.script_bytes, "bytes"],
  ["page script, Brotli", results.script_brotli_bytes, "bytes"],
  ["start-up to first paint: host", results.startup_paint_ms, "ms", "startup_paint_ms"],
  ["start-up to first paint: bare window", results.bare_paint_ms, "ms"],
  ["start-up to page loaded: host", results.startup_load_ms, "ms"],
  ["start-up to page loaded: bare window", results.bare_load_ms, "ms"],
  ["idle PSS 5 s after start: host", results.idle_pss_mib, "MiB"],
  ["idle PSS 5 s after start: bare window", results.bare_idle_pss_mib, "MiB"],
  [`relay transfer, ${FILE_MIB} MiB: ours`, results.relay_mbps, "MB/s", "relay_mbps"],
  [
    "relay: bare native sender, same server/page",
    results.relay_native_mbps,
    "MB/s",
    "relay_native_mbps",
  ],
  ["relay ratio ours/native (goal >= 0.8)", results.relay_ratio, "", "relay_ratio"],
  [`direct transfer, ${FILE_MIB} MiB: ours`, results.direct_mbps, "MB/s", "direct_mbps"],
  [
    "direct: raw webrtcbin to Chromium",
    results.direct_raw_webrtcbin_mbps,
    "MB/s",
    "direct_raw_webrtcbin_mbps",
  ],
  [
    "direct: sealed bare webrtcbin -> share page",
    results.direct_sealed_mbps,
    "MB/s",
    "direct_sealed_mbps",
  ],
  ["direct ratio ours/raw (goal >= 0.9)", results.direct_ratio, "", "direct_ratio"],
  [
    "direct page ratio sealed/raw (the page's part)",
    results.direct_page_ratio,
    "",
    "direct_page_ratio",
  ],
  [
    "direct ratio ours/sealed (our sender's part)",
    results.direct_sealed_ratio,
    "",
    "direct_sealed_ratio",
  ],
  [
    "direct sender CPU per MiB: ours (host + web)",
    results.direct_sender_cpu_s_per_mib,
    "s",
    "direct_mbps",
  ],
  [
    "direct sender CPU per MiB: bare webrtcbin",
    results.direct_raw_webrtcbin_sender_cpu_s_per_mib,
    "s",
    "direct_raw_webrtcbin_mbps",
  ],
  ["sender CPU ratio ours/bare (goal <= 1.3)", results.direct_sender_cpu_ratio, "", "direct_ratio"],
  [
    "direct sender CPU per MiB: sealed bare webrtcbin",
    results.direct_sealed_sender_cpu_s_per_mib,
    "s",
    "direct_sealed_mbps",
  ],
  [
    "direct recipient CPU per MiB: ours (share page)",
    results.direct_recipient_cpu_s_per_mib,
    "s",
    "direct_mbps",
  ],
  [
    "direct recipient CPU per MiB: raw (counts only)",
    results.direct_raw_webrtcbin_recipient_cpu_s_per_mib,
    "s",
    "direct_raw_webrtcbin_mbps",
  ],
  [
    "direct recipient CPU per MiB: sealed (share page)",
    results.direct_sealed_recipient_cpu_s_per_mib,
    "s",
    "direct_sealed_mbps",
  ],
  [
    "relay sender CPU per MiB: ours (host + web)",
    results.relay_sender_cpu_s_per_mib,
    "s",
    "relay_mbps",
  ],
  [
    "relay sender CPU per MiB: bare native sender",
    results.relay_native_sender_cpu_s_per_mib,
    "s",
    "relay_native_mbps",
  ],
  ["browser only: Chromium to Chromium", results.browser_only_mbps, "MB/s", "browser_only"],
  [
    `sender idle PSS before ${LOAD_MIB} MiB send`,
    results.load_idle_pss_mib,
    "MiB",
    "memory_under_load",
  ],
  [
    `sender peak PSS during ${LOAD_MIB} MiB send`,
    results.load_peak_pss_mib,
    "MiB",
    "memory_under_load",
  ],
  [
    `sender PSS growth, ${LOAD_MIB} MiB send (goal < 64)`,
    results.load_pss_growth_mib,
    "MiB",
    "memory_under_load",
  ],
];
console.log("");
for (const [label, value, unit, key] of rows) {
  const shown =
    value == null ? `not measured (${results.not_measured[key] ?? "not run"})` : `${value} ${unit}`;
  console.log(`${label.padEnd(50)} ${shown}`);
}

const out = resolve(
  process.env.SKIFFLY_BENCH_OUT ??
    resolve(BENCH_DIR, "results", `${results.date.slice(0, 10)}.json`),
);
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(results, null, 2) + "\n");
console.log(`\nwritten to ${out}`);
