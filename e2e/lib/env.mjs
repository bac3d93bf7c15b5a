// Paths, processes and small waits shared by the end-to-end tests.
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { createWriteStream, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { basename, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const E2E_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const ROOT = resolve(E2E_DIR, "..");
export const BUILD_DIR = resolve(ROOT, process.env.SKIFFLY_BUILD_DIR ?? "build");
export const ARTIFACTS = resolve(E2E_DIR, "artifacts");
export const HOST_BIN = resolve(BUILD_DIR, "skiffly");
export const SERVER_BIN = resolve(BUILD_DIR, "server/skiffly-server");
export const SHARE_PAGE_DIR = resolve(BUILD_DIR, "page/share");

// The local profile's addresses, fixed in the host at build time.
const settings = JSON.parse(readFileSync(resolve(ROOT, "config/settings.local.json"), "utf8"));
export const SHARE_ORIGIN = settings.sharePageOrigin;
export const LISTEN = new URL(settings.signallingUrl).host;

mkdirSync(ARTIFACTS, { recursive: true });

/** Starts a process whose output goes to artifacts/<name>.log; resolves `exited` with its code. */
export function startLogged(name, command, args, options = {}) {
  const log = createWriteStream(resolve(ARTIFACTS, `${name}.log`), { flags: "a" });
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  child.stdout.pipe(log, { end: false });
  child.stderr.pipe(log, { end: false });
  child.exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve(code ?? `signal ${signal}`)),
  );
  return child;
}

/** Ends a process that a test started, by its pid, and waits for it. */
export async function stop(child, signal = "SIGTERM") {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill(signal);
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await child.exited;
  clearTimeout(timer);
}

export async function waitFor(check, { timeout = 10000, interval = 100, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

/** `size` random bytes at `path`, its folders made: {path, name, size, sha256}. */
export function writeRandomFile(path, size) {
  mkdirSync(dirname(path), { recursive: true });
  const bytes = randomBytes(size);
  writeFileSync(path, bytes);
  return { path, name: basename(path), size, sha256: sha256(bytes) };
}
