// The notification server on the test's private session bus; records every Notify call.
import { existsSync, readFileSync, rmSync } from "node:fs";
import { resolve } from "node:path";
import { ARTIFACTS, E2E_DIR, startLogged, stop, waitFor } from "./env.mjs";

export async function startNotifications() {
  const logPath = resolve(ARTIFACTS, "notifications.jsonl");
  rmSync(logPath, { force: true });
  const child = startLogged("notifyd", "/usr/bin/python3", [
    resolve(E2E_DIR, "lib/notifyd.py"),
    logPath,
  ]);
  let ready = false;
  child.stdout.on("data", (data) => (ready ||= String(data).includes("ready")));
  await waitFor(
    () => {
      if (child.exitCode !== null) throw new Error("the notification server ended");
      return ready;
    },
    { what: "the notification server to own its name" },
  );
  return {
    /** Every notification shown so far: {app, summary, body}. */
    shown() {
      if (!existsSync(logPath)) return [];
      return readFileSync(logPath, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((line) => JSON.parse(line));
    },
    stop: () => stop(child),
  };
}
