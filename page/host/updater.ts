// The host's updater: the page asks whether a newer release exists and has it installed.
import { invoke } from "./bridge";

export interface UpdateInfo {
  version: string;
  date: string | null;
  body: string | null;
}

function optionalText(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

/** The newer release, or null when this one is current. */
export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const reply = await invoke("updater.check", {});
  if (reply === null || reply === undefined) return null;
  if (typeof reply !== "object") throw new Error("Update check reply is not an object");
  const { version, date, body } = reply as Record<string, unknown>;
  if (typeof version !== "string") throw new Error("Update check reply has no version");
  return { version, date: optionalText(date), body: optionalText(body) };
}

/** Downloads, verifies and installs the update that `checkForUpdate` found. */
export async function downloadAndInstallUpdate(): Promise<void> {
  await invoke("updater.download_and_install", {});
}
