// A cluster of local servers: Debian's nats-server and instances of the server joined through
// it, each on a free loopback port, each ended by its pid.
import { writeFileSync } from "node:fs";
import { connect } from "node:net";
import { resolve } from "node:path";
import { ARTIFACTS, freePort, startLogged, stop, waitFor } from "./env.mjs";
import { startServer } from "./server.mjs";

export const NATS_BIN = "/usr/sbin/nats-server";

const accepts = (port) =>
  new Promise((done) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      done(true);
    });
    socket.once("error", () => done(false));
  });

/**
 * nats-server on loopback, its messages large enough for whole relay packets (1 MiB and a
 * header), with its monitoring port for the bytes it carried.
 */
export async function startNats() {
  const [port, monitor] = [await freePort(), await freePort()];
  const config = resolve(ARTIFACTS, `nats-${port}.conf`);
  writeFileSync(config, "max_payload: 4MB\nmax_pending: 256MB\n");
  const child = startLogged("nats-server", NATS_BIN, [
    "-a",
    "127.0.0.1",
    "-p",
    String(port),
    "-m",
    String(monitor),
    "-c",
    config,
  ]);
  await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(`nats-server exited with ${child.exitCode}`);
      return (await accepts(port)) && (await fetch(`http://127.0.0.1:${monitor}/varz`)).ok;
    },
    { what: "nats-server to accept" },
  );
  return {
    url: `nats://127.0.0.1:${port}`,
    /** Messages and bytes the NATS server has taken in so far, from all its clients. */
    async carried() {
      const varz = await (await fetch(`http://127.0.0.1:${monitor}/varz`)).json();
      return { messages: varz.in_msgs, bytes: varz.in_bytes };
    },
    stop: () => stop(child),
  };
}

/** An instance of the server on a free loopback port, joined to the cluster at `nats`. */
export async function startInstance(nats, args = []) {
  const listen = `127.0.0.1:${await freePort()}`;
  // Its log says what it dropped and why, for a share that went wrong.
  const server = await startServer({
    listen,
    args: ["--cluster", nats.url, ...args],
    env: { SKIFFLY_LOG: "debug" },
  });
  return { ...server, listen };
}
