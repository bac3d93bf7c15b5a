// The application's identity and process, as the host reports and controls them.
import { invoke, listen, type Unlisten } from "./bridge";

export async function getAppVersion(): Promise<string> {
  const version = await invoke("app.version", {});
  if (typeof version !== "string") throw new Error("Version reply is not text");
  return version;
}

/** Restarts the application; the page goes away with it. */
export async function restartApp(): Promise<void> {
  await invoke("process.restart", {});
}

export async function exitApp(code: number): Promise<void> {
  await invoke("process.exit", { code });
}

export const TRAY_STATE_CHANGED = "tray-state-changed";

function trayPresentIn(reply: unknown): boolean | null {
  if (typeof reply !== "object" || reply === null) return null;
  const present = (reply as { present?: unknown }).present;
  return typeof present === "boolean" ? present : null;
}

/** Whether a tray host shows the application's icon (and with it the tray's Quit). */
export async function isTrayPresent(): Promise<boolean> {
  const present = trayPresentIn(await invoke("app.tray_state", {}));
  if (present === null) throw new Error("Tray state reply has no present flag");
  return present;
}

/** Calls `handler` whenever a tray host appears or goes away. */
export function onTrayStateChanged(handler: (present: boolean) => void): Promise<Unlisten> {
  return listen(TRAY_STATE_CHANGED, (payload) => {
    const present = trayPresentIn(payload);
    if (present !== null) handler(present);
  });
}

export const AUTOSTART_CHANGED = "autostart-changed";

function booleanReply(reply: unknown, what: string): boolean {
  if (typeof reply !== "boolean") throw new Error(`${what} reply is not a boolean`);
  return reply;
}

/** Whether the application starts at login. */
export async function isAutostartOn(): Promise<boolean> {
  return booleanReply(await invoke("app.autostart", {}), "Start at login");
}

/** Turns starting at login on or off; resolves with the state the host then has. */
export async function setAutostart(enabled: boolean): Promise<boolean> {
  return booleanReply(await invoke("app.set_autostart", { enabled }), "Start at login");
}

/** Calls `handler` whenever starting at login is turned on or off (here or in the tray). */
export function onAutostartChanged(handler: (enabled: boolean) => void): Promise<Unlisten> {
  return listen(AUTOSTART_CHANGED, (payload) => {
    if (typeof payload === "boolean") handler(payload);
  });
}
