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

export async function startServer() {
  const child = startLogged(
    "server",
    SERVER_BIN,
    ["--listen", LISTEN, "--share-page", SHARE_PAGE_DIR],
    {
      cwd: ARTIFACTS,
    },
  );
  await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(`skiffly-server exited with ${child.exitCode}`);
      const response = await fetch(`${SHARE_ORIGIN}/quick`);
      return response.ok;
    },
    { what: "the server to serve /quick" },
  );
  return { stop: () => stop(child) };
}
