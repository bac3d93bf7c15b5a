// A stand-in tray host on the test's session bus (lib/traywatcher.py).
import { existsSync, readFileSync, rmSync } from "node:fs";
import { resolve } from "node:path";
import { ARTIFACTS, E2E_DIR, startLogged, stop, waitFor } from "./env.mjs";

/** A stand-in tray: a StatusNotifierWatcher with a host registered, or without (`noHost`). */
export async function startTrayWatcher(name, { noHost = false } = {}) {
  const logPath = resolve(ARTIFACTS, `${name}.jsonl`);
  rmSync(logPath, { force: true });
  const args = [resolve(E2E_DIR, "lib/traywatcher.py"), logPath, ...(noHost ? ["--no-host"] : [])];
  const child = startLogged(name, "/usr/bin/python3", args);
  let ready = false;
  child.stdout.on("data", (data) => (ready ||= String(data).includes("ready")));
  await waitFor(
    () => {
      if (child.exitCode !== null) throw new Error("the tray watcher ended");
      return ready;
    },
    { what: "the tray watcher to own its name" },
  );
  return {
    /** The pids of the processes whose icons registered so far. */
    registeredPids() {
      if (!existsSync(logPath)) return [];
      return readFileSync(logPath, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((line) => JSON.parse(line).pid);
    },
    stop: () => stop(child),
  };
}
