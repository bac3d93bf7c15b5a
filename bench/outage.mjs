// Benchmark: a direct share whose recipient loses its network for a while. The recipient's
// Chromium runs in a namespace of its own, joined to the host's by one link; at a quarter of the
// file the link goes down for SKIFFLY_BENCH_OUTAGE_S seconds. Measures how long after the link
// comes back the file moves again, how many bytes the host sent beyond the file's size, and
// whether the file saved is whole (its SHA-256 against the original's). Prints a table and
// writes results/outage-DATE.json.
import { createHash, randomBytes } from "node:crypto";
import {
  closeSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
  writeSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { ARTIFACTS } from "../e2e/lib/env.mjs";
import { recipientNetwork } from "../e2e/lib/faults.mjs";
import { startHost } from "../e2e/lib/host.mjs";
import { Recipient, launchChromium } from "../e2e/lib/recipient.mjs";
import { startServer } from "../e2e/lib/server.mjs";

const MiB = 1024 * 1024;
const FILE_MIB = Number(process.env.SKIFFLY_BENCH_OUTAGE_MIB ?? 1024);
const OUTAGE_S = Number(process.env.SKIFFLY_BENCH_OUTAGE_S ?? 20);
const REPEATS = Number(process.env.SKIFFLY_BENCH_REPEATS ?? 1);
const HOST_LOG = join(ARTIFACTS, "host.log");
const log = (line) => console.log(`# ${line}`);
const round = (value, digits = 1) => Number(value.toFixed(digits));

/** A file of random bytes, written a block at a time; its SHA-256. */
function randomFile(path, size) {
  const hash = createHash("sha256");
  const fd = openSync(path, "w");
  try {
    for (let at = 0; at < size; at += 16 * MiB) {
      const block = randomBytes(Math.min(16 * MiB, size - at));
      hash.update(block);
      writeSync(fd, block);
    }
  } finally {
    closeSync(fd);
  }
  return hash.digest("hex");
}

/** The page's overall progress in bytes. */
const received = (recipient) =>
  recipient.page.$eval("progress.overall", (p) => (p.hidden ? 0 : p.value));

async function receivedAtLeast(recipient, bytes, timeout) {
  await recipient.page.waitForFunction(
    (bytes) => {
      const overall = document.querySelector("progress.overall");
      return overall && !overall.hidden && overall.value >= bytes;
    },
    bytes,
    { polling: 50, timeout },
  );
}

async function oneRun(index, folder, digest) {
  const network = recipientNetwork();
  const address = `${network.here}:8787`;
  const config = mkdtempSync(join(tmpdir(), "skiffly-outage-config-"));
  mkdirSync(join(config, "skiffly"));
  writeFileSync(
    join(config, "skiffly", "settings.json"),
    JSON.stringify({ signallingUrl: `ws://${address}`, sharePageOrigin: `http://${address}` }),
  );
  const parts = {};
  try {
    parts.server = await startServer({ listen: address });
    parts.host = await startHost({
      env: { SKIFFLY_TEST_CHOOSER: folder, SKIFFLY_LOG: "info", XDG_CONFIG_HOME: config },
    });
    const logFrom = statSync(HOST_LOG).size;
    await parts.host.invoke("window.show");
    parts.browser = await launchChromium({ netns: network.ns, secureOrigin: parts.server.origin });
    await parts.host.clickButton("Folder");
    const link = await parts.host.link();
    const recipient = await Recipient.open(parts.browser, link, `outage-${index}`, {
      pickFolder: true,
    });
    parts.recipient = recipient;
    await recipient.waitForState(["ready"], 60000);
    const size = FILE_MIB * MiB;
    const began = Date.now();
    await recipient.startDownload();
    await receivedAtLeast(recipient, size / 4, 600000);
    network.down();
    const atCut = await received(recipient);
    await new Promise((r) => setTimeout(r, OUTAGE_S * 1000));
    network.up();
    const back = Date.now();
    // Moving again: a MiB past what it had when the link went down.
    await receivedAtLeast(recipient, atCut + MiB, 600000);
    const movingAfter = (Date.now() - back) / 1000;
    await recipient.waitForState(["done"], 900000);
    const seconds = (Date.now() - began) / 1000;
    const outcome = await parts.host.outcome(60000);
    const hostLog = readFileSync(HOST_LOG).subarray(logFrom).toString();
    const sent = [
      ...hostLog.matchAll(/\[transfer\] stream \d+: (?:sent|stopped after) (\d+) bytes/g),
    ]
      .map((m) => Number(m[1]))
      .reduce((a, b) => a + b, 0);
    const resumedFrom = [...hostLog.matchAll(/host-sealed, [a-z ]+, from byte (\d+)/g)].map((m) =>
      Number(m[1]),
    );
    const saved = await recipient.folderContents();
    const whole = saved.length === 1 && saved[0][1] === size && saved[0][2] === digest;
    return {
      run: index,
      fileMiB: FILE_MIB,
      outageS: OUTAGE_S,
      cutAtMiB: round(atCut / MiB),
      movingAfterS: round(movingAfter),
      resumedFrom,
      sentBeyondFileMiB: round((sent - size) / MiB, 2),
      totalS: round(seconds),
      windowSent: outcome.sent === true,
      whole,
    };
  } finally {
    await parts.recipient?.close().catch(() => {});
    await parts.browser?.close().catch(() => {});
    await parts.host?.quit().catch(() => {});
    await parts.server?.stop();
    network.remove();
    rmSync(config, { recursive: true, force: true });
  }
}

const work = mkdtempSync(join(tmpdir(), "skiffly-outage-"));
try {
  const folder = join(work, "outage");
  mkdirSync(folder);
  log(`writing a ${FILE_MIB} MiB file`);
  const digest = randomFile(join(folder, "big.bin"), FILE_MIB * MiB);
  const runs = [];
  for (let index = 1; index <= REPEATS; index++) {
    const result = await oneRun(index, folder, digest);
    log(JSON.stringify(result));
    runs.push(result);
  }
  console.log(
    "| run | cut at MiB | moving again after s | resumed from | sent beyond the file MiB | total s | whole |",
  );
  console.log("|---|---|---|---|---|---|---|");
  for (const r of runs) {
    console.log(
      `| ${r.run} | ${r.cutAtMiB} | ${r.movingAfterS} | ${r.resumedFrom.join(", ") || "-"} | ${r.sentBeyondFileMiB} | ${r.totalS} | ${r.whole && r.windowSent} |`,
    );
  }
  const out = resolve(
    import.meta.dirname,
    "results",
    `outage-${new Date().toISOString().slice(0, 10)}.json`,
  );
  writeFileSync(
    out,
    `${JSON.stringify({ fileMiB: FILE_MIB, outageS: OUTAGE_S, runs }, null, 2)}\n`,
  );
  log(`written to ${out}`);
  if (!runs.every((r) => r.whole && r.windowSent)) process.exitCode = 1;
} finally {
  rmSync(work, { recursive: true, force: true });
}
