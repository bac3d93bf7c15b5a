// The application's identity and process, as the host reports and controls them.
import { invoke } from "./bridge";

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
