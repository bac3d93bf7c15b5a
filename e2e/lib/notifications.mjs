// The notification server on the test's private session bus; records every Notify call.
import { spawnSync } from "node:child_process";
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
    /**
     * Pressing a button of a notification shown so far, as the user does: `key` is the
     * action's key ("default" for the notification itself).
     */
    press(id, key) {
      const pressed = spawnSync("gdbus", [
        "call",
        "--session",
        "--dest",
        "org.freedesktop.Notifications",
        "--object-path",
        "/org/freedesktop/Notifications",
        "--method",
        "app.skiffly.test.Press",
        String(id),
        key,
      ]);
      if (pressed.status !== 0) throw new Error(`pressing ${key}: ${pressed.stderr}`);
    },
    /**
     * Every notification shown so far: {id, app, icon, summary, body, actions, desktopEntry,
     * image}, `actions` as [key, label] pairs.
     */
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
