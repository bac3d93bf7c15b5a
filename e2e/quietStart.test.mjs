// A started, idle application asks the network for nothing the user did not cause: the only
// name it looks up is the update check's. Every lookup of the host's process tree (the host,
// WebKit's network and web processes) goes to a DNS stand-in on loopback: the host runs in a
// mount namespace of its own whose resolver file names the stand-in, which records each name
// asked and answers that it does not exist.
import assert from "node:assert/strict";
import { createSocket } from "node:dgram";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { HOST_BIN, ROOT, stop } from "./lib/env.mjs";
import { DesktopHost } from "./lib/desktop.mjs";
import { startServer } from "./lib/server.mjs";
import { startTrayWatcher } from "./lib/trayWatcher.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const settings = JSON.parse(readFileSync(resolve(ROOT, "config/settings.local.json"), "utf8"));
const UPDATE_HOST = new URL(settings.updaterEndpoint).hostname;

let work, dns, tray, server;
const asked = [];

/** The name of a DNS query, or null for anything else. */
function queriedName(message) {
  if (message.length < 13) return null;
  const labels = [];
  let at = 12;
  while (at < message.length && message[at] !== 0) {
    const length = message[at];
    if (length > 63 || at + 1 + length > message.length) return null;
    labels.push(message.subarray(at + 1, at + 1 + length).toString("latin1"));
    at += 1 + length;
  }
  return labels.join(".").toLowerCase();
}

/** The query back as an answer that the name does not exist. */
function noSuchName(message) {
  const reply = Buffer.from(message);
  // QR, the query's opcode and RD, RA, NXDOMAIN; only the question stays.
  reply[2] = 0x80 | (message[2] & 0x79);
  reply[3] = 0x83;
  reply.writeUInt16BE(0, 6);
  reply.writeUInt16BE(0, 8);
  reply.writeUInt16BE(0, 10);
  return reply;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "skiffly-quiet-start-"));
  writeFileSync(join(work, "resolv.conf"), "nameserver 127.0.0.1\noptions attempts:1\n");
  dns = createSocket("udp4");
  dns.on("message", (message, from) => {
    const name = queriedName(message);
    if (name) asked.push(name);
    dns.send(noSuchName(message), from.port, from.address);
  });
  await new Promise((ready) => dns.bind(53, "127.0.0.1", ready));
  tray = await startTrayWatcher("traywatcher-quiet-start");
  server = await startServer();
});

after(async () => {
  dns?.close();
  await server?.stop();
  await tray?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test(
  "a started, idle application looks up no name but the update check's",
  { timeout: 120000 },
  async () => {
    const host = await DesktopHost.start("host-quiet-start", {
      unprivileged: false,
      command: [
        "/usr/bin/unshare",
        "-m",
        "--",
        "/bin/sh",
        "-c",
        'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"',
        "sh",
        join(work, "resolv.conf"),
        HOST_BIN,
      ],
    });
    try {
      // Start-up is over once the update check has failed; then the idle app is watched a while.
      await host.waitForLine(/\[updater\] failed to check for updates/, 0, "the update check");
      await sleep(10000);
      host.alive();
      const names = [...new Set(asked)].sort();
      // The stand-in saw the update check's lookup: every lookup reaches it.
      assert.ok(names.includes(UPDATE_HOST.toLowerCase()), `looked up: ${names.join(", ")}`);
      assert.deepEqual(names, [UPDATE_HOST.toLowerCase()]);
    } finally {
      await stop(host.child);
    }
  },
);
