// A release newer than the running copy, as the host's updater reports it.
export interface AvailableUpdate {
  version: string;
  available?: boolean;
}

export interface UpdateServices {
  checkUpdate(): Promise<AvailableUpdate | null | undefined>;
  downloadAndInstall(update: AvailableUpdate): Promise<unknown>;
  restart(): Promise<unknown>;
  notify(title: string, body: string): void;
}

// Looks for a newer release once; when there is one, announces it, installs it and
// restarts into it. Any failure leaves the running copy as it is.
export async function runUpdateCheck(services: UpdateServices): Promise<void> {
  try {
    const update = await services.checkUpdate();
    if (!update || update.available === false) return;
    console.log("[App] Update available:", update.version);
    services.notify(
      "Update Available",
      `Version ${update.version} is available. Click to download.`,
    );
    await services.downloadAndInstall(update);
    await services.restart();
  } catch (error) {
    console.warn("[App] Update check failed:", error);
  }
}
