// The local signalling and relay server, serving the share page, on the local profile's port.
import {
  ARTIFACTS,
  LISTEN,
  SERVER_BIN,
  SHARE_PAGE_DIR,
  SHARE_ORIGIN,
  startLogged,
  stop,
  waitFor,
} from "./env.mjs";

/**
 * By default on the local profile's address; `listen` and further `args` for another. `env`
 * adds to the server's environment (SKIFFLY_LOG=debug for its log). `sharePage`: another build
 * of the share page to serve.
 */
export async function startServer({
  listen = LISTEN,
  args = [],
  env = {},
  sharePage = SHARE_PAGE_DIR,
} = {}) {
  const origin = listen === LISTEN ? SHARE_ORIGIN : `http://${listen}`;
  const child = startLogged(
    listen === LISTEN ? "server" : `server-${listen.replace(/\W/g, "-")}`,
    SERVER_BIN,
    ["--listen", listen, "--share-page", sharePage, ...args],
    { cwd: ARTIFACTS, env: { ...process.env, ...env } },
  );
  await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(`skiffly-server exited with ${child.exitCode}`);
      const response = await fetch(`${origin}/quick`);
      return response.ok;
    },
    { what: "the server to serve /quick" },
  );
  // `kill` ends it at once, as a crash does: no close frames, sockets reset by the kernel.
  return {
    origin,
    stop: () => stop(child),
    kill: () => stop(child, "SIGKILL"),
  };
}
