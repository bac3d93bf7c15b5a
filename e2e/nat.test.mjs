// A share across NAT: the host in one home network, the recipient's Chromium in another, each
// behind its own NAT router, the server and a STUN server on the public side between them (all
// namespaces of this test; see lib/natNetwork.mjs). Behind NATs that keep a socket's port for
// every destination, the peers meet over their server-reflexive addresses; behind NATs that
// pick a new port per destination, STUN's addresses are no use and the share falls back to the
// relay.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { sha256 } from "./lib/env.mjs";
import { startHost } from "./lib/host.mjs";
import { PUBLIC, STUN_PORT, buildNetwork, namespacesRefused } from "./lib/natNetwork.mjs";
import { Recipient, launchChromium } from "./lib/recipient.mjs";
import { startServer } from "./lib/server.mjs";

const SERVER = `${PUBLIC}:8787`;
const STUN = `stun:${PUBLIC}:${STUN_PORT}`;
// The sender's router's public address: a direct path reaches the host there.
const SENDER_PUBLIC = "198.51.100.2";

const work = mkdtempSync(join(tmpdir(), "skiffly-nat-"));
const files = [
  ["small.bin", 20000],
  ["two-mib.bin", 2 * 1024 * 1024],
].map(([name, size]) => {
  const bytes = randomBytes(size);
  writeFileSync(join(work, name), bytes);
  return { path: join(work, name), name, size, sha256: sha256(bytes) };
});

// The host's user settings: this network's server and STUN server.
const config = join(work, "config");
mkdirSync(join(config, "skiffly"), { recursive: true });
writeFileSync(
  join(config, "skiffly", "settings.json"),
  JSON.stringify({
    signallingUrl: `ws://${SERVER}`,
    sharePageOrigin: `http://${SERVER}`,
    stunServer: `${PUBLIC}:${STUN_PORT}`,
  }),
);

after(() => rmSync(work, { recursive: true, force: true }));

const refused = namespacesRefused();

/** Builds the network, shares the files from the host and receives them in Chromium. */
async function shareAcross(mapping) {
  const network = await buildNetwork(mapping);
  let server, host, browser, recipient;
  try {
    server = await startServer({ listen: SERVER, args: ["--stun-url", STUN] });
    host = await startHost({ env: { XDG_CONFIG_HOME: config }, netns: network.names.sender });
    await host.invoke("window.show");
    browser = await launchChromium({
      netns: network.names.recipient,
      secureOrigin: `http://${SERVER}`,
    });
    await host.choose(files.map((f) => f.path));
    const link = await host.link();
    assert.ok(
      link.startsWith(`http://${SERVER}/`),
      `the link ${link} is not on this network's server`,
    );
    await host.screenshot(`nat-${mapping}-waiting`);
    recipient = await Recipient.open(browser, link, `nat-${mapping}`, { watchIce: true });
    await recipient.waitForState(["ready"], 60000);
    const received = await recipient.downloadAll(240000);
    await recipient.screenshot("done");
    const outcome = await host.outcome(120000);
    await host.screenshot(`nat-${mapping}-outcome`);
    return {
      ...received,
      outcome,
      relay: await recipient.relay(),
      paths: await recipient.icePaths(),
    };
  } finally {
    await recipient?.close().catch(() => {});
    await browser?.close();
    await host?.quit();
    await server?.stop();
    await network.remove();
  }
}

function assertWhole(result) {
  assert.deepEqual(result.outcome, { sent: true });
  assert.deepEqual(
    result.saved.map((f) => [f.path, f.size, f.sha256]),
    files.map((f) => [f.name, f.size, f.sha256]),
  );
  assert.deepEqual(
    result.downloaded.map((d) => d.sha256).sort(),
    files.map((f) => f.sha256).sort(),
  );
}

describe(
  "a share between two homes behind NAT",
  { timeout: 900000, skip: refused ? `network namespaces or NAT refused here: ${refused}` : false },
  () => {
    test(
      "behind NATs that keep a port for every destination the files go direct over the addresses STUN found",
      { timeout: 420000 },
      async () => {
        const result = await shareAcross("endpoint-independent");
        console.log(`# ICE paths: ${JSON.stringify(result.paths)}`);
        assert.equal(result.relay, false, "the files came through the relay, not directly");
        const connected = result.paths.filter((p) => p && !p.failed);
        assert.ok(connected.length > 0, "the page's peer connection never connected");
        // The host is only reachable at its router's public address, found by STUN (or learnt
        // from the host's own checks arriving from there).
        for (const path of connected) {
          assert.equal(path.remote.address, SENDER_PUBLIC);
          assert.ok(["srflx", "prflx"].includes(path.remote.type), path.remote.type);
        }
        assertWhole(result);
      },
    );

    test(
      "behind NATs that pick a new port for each destination the files come through the relay",
      { timeout: 420000 },
      async () => {
        const result = await shareAcross("symmetric");
        console.log(`# ICE paths: ${JSON.stringify(result.paths)}`);
        assert.equal(result.relay, true, "the files came directly, not through the relay");
        assert.ok(
          result.paths.every((p) => !p || p.failed),
          `a direct path connected: ${JSON.stringify(result.paths)}`,
        );
        assertWhole(result);
      },
    );
  },
);
