// A release newer than the running copy, as the host's updater reports it.
export interface AvailableUpdate {
  version: string;
  available?: boolean;
}

// A button of a notification that asks.
export interface Choice {
  id: string;
  label: string;
}

export interface UpdateServices {
  checkUpdate(): Promise<AvailableUpdate | null | undefined>;
  downloadAndInstall(update: AvailableUpdate): Promise<unknown>;
  restart(): Promise<unknown>;
  notify(title: string, body: string): void;
  // A desktop notification with a button per choice; resolves with the id of the one pressed,
  // rejects where the desktop cannot ask.
  ask(title: string, body: string, choices: readonly Choice[]): Promise<string>;
}

const UPDATE_CHOICES: readonly Choice[] = [
  { id: "install", label: "Install" },
  { id: "later", label: "Later" },
];

// Looks for a newer release once; when there is one, asks whether to install it now, then
// installs it and restarts into it. Where the desktop cannot ask, it announces the update and
// installs it. Any failure leaves the running copy as it is.
export async function runUpdateCheck(services: UpdateServices): Promise<void> {
  try {
    const update = await services.checkUpdate();
    if (!update || update.available === false) return;
    console.log("[App] Update available:", update.version);
    let answer: string;
    try {
      answer = await services.ask(
        "Update Available",
        `Version ${update.version} is available.`,
        UPDATE_CHOICES,
      );
    } catch (error) {
      console.log("[App] The desktop cannot ask about the update:", error);
      services.notify(
        "Update Available",
        `Version ${update.version} is available. Click to download.`,
      );
      answer = "install";
    }
    if (answer !== "install") {
      console.log("[App] Update left for later:", update.version);
      return;
    }
    await services.downloadAndInstall(update);
    await services.restart();
  } catch (error) {
    console.warn("[App] Update check failed:", error);
  }
}
