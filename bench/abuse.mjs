// Load and abuse of skiffly-server on loopback: each attack of the hostile-input review, run
// against a fresh server while a normal relay share between two other clients goes on, with
// the server's resident memory and CPU sampled from /proc. Bounded in time; stops by itself.
//
//   node bench/abuse.mjs [--server PATH] [--only a,b] [--json FILE]
//
// Cases: multi-id, relogin, stalled, descriptors, idle-1000, big-1000, flood, probe.
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const WebSocket = createRequire(join(root, "page", "package.json"))("ws");
const args = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const SERVER = arg("--server", join(root, "build", "server", "skiffly-server"));
const ONLY = arg("--only", "").split(",").filter(Boolean);
const JSON_OUT = arg("--json", "");
const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the server and its figures ------------------------------------------------------------

async function startServer(extra = [], nofile = 0) {
  const argv = ["--listen", "127.0.0.1:0", ...extra];
  const cmd = nofile ? "prlimit" : SERVER;
  const cmdArgs = nofile ? [`--nofile=${nofile}:${nofile}`, SERVER, ...argv] : argv;
  const child = spawn(cmd, cmdArgs, {
    env: { ...process.env, SKIFFLY_LOG: "warn" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let logLines = 0;
  const firstLines = new Set();
  child.stderr.on("data", (d) => {
    for (const line of d.toString().split("\n").filter(Boolean)) {
      logLines++;
      if (firstLines.size < 3) firstLines.add(line.replace(/\d+/g, "N"));
    }
  });
  const port = await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      const m = /listening on [^ ]+:(\d+)/.exec(d.toString());
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`server exited with ${code}`)));
  });
  const pid = child.pid;
  if (nofile) await sleep(100); // prlimit execs the server in its own process
  const sampler = new Sampler(pid);
  return {
    port,
    sampler,
    logLines: () => logLines,
    firstLines: () => [...firstLines],
    stop: async () => {
      sampler.stop();
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.on("exit", r)));
    },
  };
}

class Sampler {
  constructor(pid) {
    this.pid = pid;
    this.peak = 0;
    this.timer = setInterval(() => this.sample(), 100);
    this.sample();
  }
  rss() {
    try {
      const status = readFileSync(`/proc/${this.pid}/status`, "utf8");
      return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
    } catch {
      return 0;
    }
  }
  cpuSeconds() {
    try {
      const fields = readFileSync(`/proc/${this.pid}/stat`, "utf8").split(") ")[1].split(" ");
      return (Number(fields[11]) + Number(fields[12])) / 100;
    } catch {
      return 0;
    }
  }
  sample() {
    this.peak = Math.max(this.peak, this.rss());
  }
  mark() {
    return { at: Date.now(), cpu: this.cpuSeconds() };
  }
  cpuPercentSince(mark) {
    return (100 * (this.cpuSeconds() - mark.cpu)) / ((Date.now() - mark.at) / 1000);
  }
  stop() {
    clearInterval(this.timer);
  }
}

// ---- clients -------------------------------------------------------------------------------

function connect(port, from = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, {
      localAddress: from,
    });
    ws.binaryType = "nodebuffer";
    const inbox = [];
    const waiters = [];
    ws.on("message", (data, binary) => {
      const frame = binary ? { binary: true, data } : { binary: false, json: JSON.parse(data) };
      const w = waiters.shift();
      if (w) w(frame);
      else inbox.push(frame);
    });
    ws.next = (ms = 10000) =>
      inbox.length
        ? Promise.resolve(inbox.shift())
        : new Promise((res, rej) => {
            const t = setTimeout(() => rej(new Error("no frame")), ms);
            waiters.push((f) => (clearTimeout(t), res(f)));
          });
    ws.nextJson = async (type) => {
      for (;;) {
        const f = await ws.next();
        if (!f.binary && (type === undefined || f.json.type === type)) return f.json;
      }
    };
    ws.sendJson = (m) => ws.send(JSON.stringify(m));
    // A connection the server cannot take yet (out of descriptors) waits in its backlog.
    const timer = setTimeout(() => {
      ws.terminate();
      reject(new Error("not accepted"));
    }, 5000);
    ws.once("open", () => (clearTimeout(timer), resolve(ws)));
    ws.once("error", (error) => (clearTimeout(timer), reject(error)));
  });
}

const relayPacket = (to, from, payload) =>
  Buffer.concat([Buffer.from([4]), Buffer.from(to), Buffer.from(from), payload]);
const budgetOf = (f, id) =>
  f.binary && f.data[0] === 99 && f.data.toString("latin1", 1, 9) === id
    ? f.data.readInt32BE(17)
    : null;
const drain = async (ws, limit) => {
  while (ws.bufferedAmount > limit && ws.readyState === WebSocket.OPEN) await sleep(5);
};
const id8 = (prefix, n) => (prefix + String(n).padStart(8, "0")).slice(-8);

// Caller `caller` (on `c`) gets a relay to listener `listener` (on `l`); returns the relay id.
async function relayHandOver(l, lid, c, cid) {
  c.sendJson({
    type: 1,
    offer: { type: "offer", sdp: "v=0" },
    recipientId: lid,
    callerId: cid,
  });
  await l.nextJson(11);
  c.sendJson({ type: 5, recipientId: lid, callerId: cid });
  const relayId = (await l.nextJson(15)).newRtcSessionId;
  l.sendJson({ type: 0, id: relayId });
  l.sendJson({ type: 6, callerId: relayId, recipientId: cid, success: true });
  await c.nextJson(16);
  return relayId;
}

// A normal share: a listener sends `mib` MiB over the relay to a caller, keeping to its
// budget as the page's sender does; both ends connected before the attack begins.
async function normalShare(port) {
  const l = await connect(port);
  const c = await connect(port);
  // The sender keeps to every budget it is given, the opening one included.
  let budget = 2 ** 53;
  let relayId = null;
  l.on("message", (data, binary) => {
    const b = binary && relayId ? budgetOf({ binary, data }, relayId) : null;
    if (b !== null) budget = b;
  });
  l.sendJson({ type: 0, id: "LEGITLIS" });
  c.sendJson({ type: 0, id: "LEGITCAL" });
  await sleep(50);
  relayId = await relayHandOver(l, "LEGITLIS", c, "LEGITCAL");
  return {
    async run(mib = 24, limitMs = 90000) {
      const started = Date.now();
      const sent = createHash("sha256");
      const got = createHash("sha256");
      let received = 0;
      const total = mib * 4;
      const done = new Promise((resolve) => {
        c.on("message", (data, binary) => {
          if (!binary || data[0] !== 14) return;
          got.update(data.subarray(17));
          if (++received === total) resolve();
        });
      });
      for (let i = 0; i < total; i++) {
        while (budget <= 0) {
          if (Date.now() - started > limitMs) return { ok: false, why: "budget stalled" };
          await sleep(20);
        }
        if (l.readyState !== WebSocket.OPEN) return { ok: false, why: "sender closed" };
        const payload = randomBytes(256 * 1024);
        sent.update(payload);
        l.send(relayPacket("LEGITCAL", relayId, payload));
        budget--;
        await drain(l, 4 * MiB);
      }
      const timeout = sleep(limitMs).then(() => "timeout");
      if ((await Promise.race([done, timeout])) === "timeout") {
        return { ok: false, why: `received ${received}/${total}` };
      }
      const ok = sent.digest("hex") === got.digest("hex");
      const seconds = (Date.now() - started) / 1000;
      return {
        ok,
        why: ok ? "" : "digest differs",
        MBps: (mib * 1.048576) / seconds,
      };
    },
    close() {
      l.terminate();
      c.terminate();
    },
  };
}

// ---- the attacks ---------------------------------------------------------------------------

// One connection relays from many sender ids (or from one id that logs out and in again) to
// a recipient that does not read, ignoring its budget.
async function relayFlood(port, ids, relogin, seconds) {
  const l = await connect(port, "127.0.0.2");
  const c = await connect(port, "127.0.0.3");
  l.sendJson({ type: 0, id: "ATKLIS01" });
  const routes = [];
  for (let i = 0; i < ids; i++) {
    const cid = id8("ATKC", i);
    c.sendJson({ type: 0, id: cid });
    routes.push([await relayHandOver(l, "ATKLIS01", c, cid), cid]);
  }
  l._socket.pause(); // the recipient stops reading
  const payload = Buffer.alloc(512 * 1024, 7);
  const end = Date.now() + seconds * 1000;
  let sent = 0;
  while (Date.now() < end && c.readyState === WebSocket.OPEN) {
    const [to, from] = routes[sent % routes.length];
    c.send(relayPacket(to, from, payload));
    sent++;
    if (relogin && sent % 64 === 0) {
      c.sendJson({ type: -1, sessionId: from });
      c.sendJson({ type: 0, id: from });
    }
    await drain(c, 8 * MiB);
    await sleep(0);
  }
  return {
    note: `${sent} packets of 512 KiB sent`,
    close: () => (l.terminate(), c.terminate()),
  };
}

async function stalledRecipient(port, seconds) {
  const l = await connect(port, "127.0.0.2");
  const c = await connect(port, "127.0.0.3");
  l.sendJson({ type: 0, id: "ATKLIS01" });
  c.sendJson({ type: 0, id: "ATKCAL01" });
  await sleep(50);
  const relayId = await relayHandOver(l, "ATKLIS01", c, "ATKCAL01");
  c._socket.pause(); // stops reading, keeps its keepalives coming
  const stalledAt = Date.now();
  let closedAfter = null;
  const keepalive = setInterval(() => {
    if (closedAfter === null && c._socket.destroyed) closedAfter = (Date.now() - stalledAt) / 1000;
    try {
      c._socket.write(Buffer.from([0x81, 0x81, 0, 0, 0, 0, 0x2e])); // "." , masked
    } catch {
      // Written after the server closed it: closedAfter already holds the time.
    }
  }, 500);
  c._socket.on("close", () => (closedAfter ??= (Date.now() - stalledAt) / 1000));
  c._socket.on("error", () => {});
  const payload = Buffer.alloc(512 * 1024, 9);
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end && l.readyState === WebSocket.OPEN) {
    l.send(relayPacket("ATKCAL01", relayId, payload));
    await drain(l, 8 * MiB);
    await sleep(0);
  }
  return {
    note: () => `stalled recipient closed after ${closedAfter ?? "never (within the run)"} s`,
    close: () => (clearInterval(keepalive), l.terminate(), c.terminate()),
  };
}

async function manyConnections(port, count, messageBytes) {
  const open = [];
  let refused = 0;
  for (let i = 0; i < count; i++) {
    const from = `127.0.1.${2 + Math.floor(i / 60)}`;
    try {
      open.push(await connect(port, from));
    } catch {
      if (++refused === 3) break;
    }
  }
  let reports = 0;
  if (messageBytes) {
    const body = Buffer.alloc(messageBytes - 17, 1);
    for (let i = 0; i < open.length; i += 50) {
      const batch = open.slice(i, i + 50);
      await Promise.all(
        batch.map(async (ws, j) => {
          ws.send(relayPacket("NOBODY01", id8("NOTHELD", i + j), body));
          try {
            await ws.next(30000);
            reports++;
          } catch {
            // No report within the wait: counted by its absence.
          }
        }),
      );
    }
  }
  return {
    opened: open.length,
    reports,
    close: () => open.forEach((ws) => ws.terminate()),
  };
}

async function signalFlood(port, seconds) {
  const a = await connect(port, "127.0.0.2");
  const v = await connect(port, "127.0.0.3");
  a.sendJson({ type: 0, id: "ATTACK01" });
  v.sendJson({ type: 0, id: "VICTIM01" });
  await sleep(50);
  a.sendJson({
    type: 1,
    offer: { sdp: "x" },
    recipientId: "VICTIM01",
    callerId: "ATTACK01",
  });
  await v.nextJson(11);
  v._socket.pause(); // the victim falls behind
  let attackerClosed = false;
  let victimClosed = false;
  a.on("close", () => (attackerClosed = true));
  v.on("close", () => (victimClosed = true));
  const candidate = { candidate: "x".repeat(60 * 1024) };
  const end = Date.now() + seconds * 1000;
  let sent = 0;
  while (Date.now() < end && a.readyState === WebSocket.OPEN) {
    a.sendJson({
      type: 3,
      callerId: "ATTACK01",
      candidate,
      recipientId: "VICTIM01",
    });
    sent++;
    await drain(a, 4 * MiB);
    await sleep(0);
  }
  await sleep(1000);
  v._socket.resume();
  await sleep(1000);
  return {
    note: `${sent} messages of 60 KiB; attacker closed: ${attackerClosed}, victim closed: ${victimClosed}`,
    close: () => (a.terminate(), v.terminate()),
  };
}

async function probes(port) {
  const live = await connect(port, "127.0.0.2");
  live.sendJson({ type: 0, id: "LIVEID01" });
  const s = await connect(port, "127.0.0.3");
  s.sendJson({ type: 0, id: "STRANGE1" });
  await sleep(50);
  let answers = 0;
  s.on("message", () => answers++);
  let liveGot = 0;
  live.on("message", () => liveGot++);
  const n = 2000;
  for (let i = 0; i < n; i++) {
    s.sendJson({
      type: 7,
      callerId: "STRANGE1",
      recipientId: randomBytes(4).toString("hex"),
    });
  }
  s.sendJson({ type: 7, callerId: "STRANGE1", recipientId: "LIVEID01" });
  await sleep(1000);
  const unknownAnswers = answers;
  const liveGotProbe = liveGot;
  // A scan by offers: fresh ids, then the live one. Does the live id still get its offer?
  const n2 = 2000;
  for (let i = 0; i < n2; i++) {
    s.sendJson({
      type: 1,
      offer: { sdp: "x" },
      recipientId: randomBytes(4).toString("hex"),
      callerId: "STRANGE1",
    });
  }
  s.sendJson({
    type: 1,
    offer: { sdp: "x" },
    recipientId: "LIVEID01",
    callerId: "STRANGE1",
  });
  await sleep(1000);
  return {
    note:
      `${n} CALL_FAILED to unknown ids: ${unknownAnswers} answers, to the live id: ` +
      `${liveGotProbe > 0 ? "delivered" : "dropped"}; after offers to ${n2} fresh ids the ` +
      `live id's offer was ${liveGot > liveGotProbe ? "delivered" : "dropped"}; ` +
      `answers in all: ${answers}`,
    close: () => (live.terminate(), s.terminate()),
  };
}

// ---- the run -------------------------------------------------------------------------------

const cases = {
  "multi-id": { run: (port) => relayFlood(port, 8, false, 12) },
  relogin: { run: (port) => relayFlood(port, 1, true, 12) },
  stalled: { run: (port) => stalledRecipient(port, 30), settle: 3000 },
  descriptors: {
    nofile: 200,
    run: (port) => manyConnections(port, 300, 0),
    cpuWindow: 8000,
  },
  "idle-1000": { run: (port) => manyConnections(port, 1000, 0) },
  "big-1000": { run: (port) => manyConnections(port, 1000, MiB), settle: 5000 },
  flood: { run: (port) => signalFlood(port, 10) },
  probe: { run: (port) => probes(port) },
};

const results = [];
for (const [name, c] of Object.entries(cases)) {
  if (ONLY.length && !ONLY.includes(name)) continue;
  const server = await startServer([], c.nofile ?? 0);
  await sleep(300);
  const idle = server.sampler.rss();
  const share = await normalShare(server.port);
  const mark = server.sampler.mark();
  const attack = c.run(server.port);
  // The share runs while the attack does; the attacks that hold their ground stay open.
  const [shareResult, attacked] = await Promise.all([sleep(500).then(() => share.run()), attack]);
  if (c.cpuWindow) await sleep(c.cpuWindow);
  const cpu = server.sampler.cpuPercentSince(mark);
  const during = server.sampler.rss();
  const note = typeof attacked.note === "function" ? attacked.note() : (attacked.note ?? "");
  const extra =
    attacked.opened !== undefined
      ? `${attacked.opened} connections open, ${attacked.reports} answered`
      : "";
  attacked.close();
  share.close();
  await sleep(c.settle ?? 2000);
  const after = server.sampler.rss();
  const row = {
    case: name,
    idleMiB: +idle.toFixed(1),
    duringMiB: +during.toFixed(1),
    peakMiB: +server.sampler.peak.toFixed(1),
    afterMiB: +after.toFixed(1),
    cpuPercent: +cpu.toFixed(1),
    logLines: server.logLines(),
    log: server.firstLines().join(" | "),
    share: shareResult.ok
      ? `digest equal, ${shareResult.MBps.toFixed(1)} MB/s`
      : `FAILED: ${shareResult.why}`,
    note: [note, extra].filter(Boolean).join("; "),
  };
  results.push(row);
  console.log(JSON.stringify(row));
  await server.stop();
}
console.table(results);
if (JSON_OUT) writeFileSync(JSON_OUT, JSON.stringify({ server: SERVER, results }, null, 2) + "\n");
process.exit(0);
