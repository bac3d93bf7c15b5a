// A small network of the test's own namespaces, inside the namespace of ./run: a "public"
// segment (a bridge in this namespace, with the server and a STUN server on it) and two homes,
// each a private network behind its own NAT router. Only documentation and private ranges,
// and nothing here has a route off the machine.
//
//   sender 10.200.1.2 -- 10.200.1.1 router-a 198.51.100.2 --+
//                                                           br 198.51.100.1
//   recipient 10.200.2.2 -- 10.200.2.1 router-b 198.51.100.3 --+
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { startLogged, stop, waitFor } from "./env.mjs";

export const PUBLIC = "198.51.100.1";
export const STUN_PORT = 3478;

const HOMES = {
  sender: { router: "198.51.100.2", lan: "10.200.1" },
  recipient: { router: "198.51.100.3", lan: "10.200.2" },
};

function ip(...args) {
  execFileSync("ip", args, { stdio: ["ignore", "ignore", "pipe"] });
}

function inside(ns, command, ...args) {
  execFileSync("ip", ["netns", "exec", ns, command, ...args], {
    stdio: ["ignore", "ignore", "pipe"],
  });
}

function nft(ns, rules) {
  execFileSync("ip", ["netns", "exec", ns, "nft", "-f", "-"], {
    input: rules,
    stdio: ["pipe", "ignore", "pipe"],
  });
}

/**
 * The router's rules: the home's traffic leaves with the router's public address; from the
 * public side only replies come in (what a home router lets through). An endpoint-independent
 * mapping keeps a socket's port for every destination; a symmetric one picks a fresh random
 * port for each destination.
 */
function routerRules(mapping) {
  const masquerade = mapping === "symmetric" ? "masquerade fully-random" : "masquerade";
  return `
table ip home {
  chain postrouting {
    type nat hook postrouting priority srcnat;
    oifname "pub" ${masquerade}
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "pub" accept
  }
  # Unasked packets to the router are dropped before their flow is recorded: a peer's early
  # check would otherwise hold the port that the home's own check is about to be mapped to.
  chain input {
    type filter hook input priority filter; policy drop;
    iifname "lo" accept
    ct state established,related accept
  }
}
`;
}

/**
 * Whether this kernel lets the test make namespaces and NAT; the reason if not. Missing tools
 * are not a refusal: the test then fails on them (scripts/install-deps installs them).
 */
export function namespacesRefused() {
  if (!existsSync("/usr/sbin/nft") || !existsSync("/usr/bin/turnserver")) return null;
  const probe = `skiffly-probe-${process.pid}`;
  try {
    ip("netns", "add", probe);
    try {
      nft(
        probe,
        "table ip probe {\n chain c {\n type nat hook postrouting priority srcnat;\n masquerade fully-random\n }\n}\n",
      );
    } finally {
      ip("netns", "del", probe);
    }
    return null;
  } catch (error) {
    return String(error.stderr || error.message).trim();
  }
}

/**
 * Builds the network with the given NAT mapping ("endpoint-independent" or "symmetric") and
 * starts the STUN server on the public side.
 */
export async function buildNetwork(mapping) {
  const tag = `${process.pid}`;
  const names = {
    sender: `skiffly-${tag}-sender`,
    recipient: `skiffly-${tag}-recipient`,
    routerSender: `skiffly-${tag}-router-a`,
    routerRecipient: `skiffly-${tag}-router-b`,
  };
  const made = [];
  const network = {
    names,
    stun: null,
    async remove() {
      await stop(network.stun);
      for (const ns of made.reverse()) {
        try {
          ip("netns", "del", ns);
        } catch (error) {
          console.log(`# removing namespace ${ns}: ${error.message}`);
        }
      }
      try {
        ip("link", "del", "skbr");
      } catch {
        // Gone with its last port.
      }
    },
  };
  try {
    ip("link", "add", "skbr", "type", "bridge");
    ip("addr", "add", `${PUBLIC}/24`, "dev", "skbr");
    ip("link", "set", "skbr", "up");
    for (const [side, home] of Object.entries(HOMES)) {
      const host = names[side];
      const router = side === "sender" ? names.routerSender : names.routerRecipient;
      for (const ns of [host, router]) {
        ip("netns", "add", ns);
        made.push(ns);
        inside(ns, "ip", "link", "set", "lo", "up");
      }
      // The router's public leg on the bridge.
      const bridgePort = `skp-${side.slice(0, 3)}`;
      ip("link", "add", bridgePort, "type", "veth", "peer", "name", "pub", "netns", router);
      ip("link", "set", bridgePort, "master", "skbr", "up");
      inside(router, "ip", "addr", "add", `${home.router}/24`, "dev", "pub");
      inside(router, "ip", "link", "set", "pub", "up");
      // The home's own link: the router's "lan" and the machine's "eth0".
      inside(router, "ip", ..."link add lan type veth peer name eth0 netns".split(" "), host);
      inside(router, "ip", "addr", "add", `${home.lan}.1/24`, "dev", "lan");
      inside(router, "ip", "link", "set", "lan", "up");
      inside(router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1");
      nft(router, routerRules(mapping));
      inside(host, "ip", "addr", "add", `${home.lan}.2/24`, "dev", "eth0");
      inside(host, "ip", "link", "set", "eth0", "up");
      inside(host, "ip", "route", "add", "default", "via", `${home.lan}.1`);
    }
    network.stun = startLogged(`stun-${mapping}`, "/usr/bin/turnserver", [
      "--stun-only",
      "-n",
      "--listening-ip",
      PUBLIC,
      "--listening-port",
      String(STUN_PORT),
      "--no-cli",
      "--no-tls",
      "--no-dtls",
      "--log-file",
      "stdout",
      "--simple-log",
    ]);
    // Its socket is bound a moment after it starts.
    await waitFor(() => network.stun.exitCode === null && udpBound(STUN_PORT), {
      timeout: 20000,
      what: "the STUN server to listen",
    });
  } catch (error) {
    await network.remove();
    throw error;
  }
  return network;
}

function udpBound(port) {
  const out = execFileSync("ss", ["-Hlun", `sport = :${port}`], {
    encoding: "utf8",
  });
  return out.includes(`${PUBLIC}:${port}`);
}
