// Finds out what this browser's storage APIs do by trying each one on a small probe; an API
// that is there but fails (a rejected private storage, a missing method) counts as absent.
import { canPickFolder } from "./sinks";
import type { StorageCapabilities, StorageEstimate } from "./sinkChoice";
import { privateStorage, stagedName, sweepStaged, type PrivateStorage } from "./staging";
import { downloadWorker } from "./streamedDownload";
import { syncHandleClient, type SyncHandleClient } from "./syncHandleDownload";

export interface StorageProbe {
  can: StorageCapabilities;
  root: PrivateStorage | undefined;
  worker: ServiceWorkerRegistration | undefined;
  syncHandle: SyncHandleClient | undefined;
}

const PROBE_LIMIT_MS = 5000;
const PROBE_BYTES = Uint8Array.of(1, 2, 3);

function withinLimit<T>(work: Promise<T>, fallback: T): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<T>((resolve) => (timer = setTimeout(resolve, PROBE_LIMIT_MS, fallback)));
  return Promise.race([work.catch(() => fallback), late]).finally(() => clearTimeout(timer));
}

async function writableWorks(root: PrivateStorage): Promise<boolean> {
  const entry = stagedName();
  try {
    const handle = await root.getFileHandle(entry, { create: true });
    if (typeof handle.createWritable !== "function") return false;
    const writable = await handle.createWritable();
    await writable.write(PROBE_BYTES);
    await writable.close();
    return (await handle.getFile()).size === PROBE_BYTES.byteLength;
  } catch (error) {
    console.warn("[share] createWritable fails:", error);
    return false;
  } finally {
    await root.removeEntry(entry).catch(() => {});
  }
}

async function syncHandleWorks(client: SyncHandleClient): Promise<boolean> {
  const entry = stagedName();
  try {
    await client.ask({ op: "open", entry });
    await client.ask({ op: "write", entry, bytes: PROBE_BYTES.slice() });
    return (await client.ask({ op: "close", entry })) === PROBE_BYTES.byteLength;
  } catch (error) {
    console.warn("[share] createSyncAccessHandle fails:", error);
    return false;
  } finally {
    await client.ask({ op: "remove", entry }).catch(() => {});
  }
}

/** Tries every way of saving; sweeps what earlier visits left in private storage. */
export async function probeStorage(): Promise<StorageProbe> {
  const [root, worker] = await Promise.all([
    withinLimit(privateStorage(), undefined),
    withinLimit(downloadWorker(PROBE_LIMIT_MS), undefined),
  ]);
  if (root) {
    sweepStaged(root)
      .then((removed) => {
        if (removed.length > 0) console.log("[share] Removed files left behind:", removed.length);
      })
      .catch((error: unknown) => console.warn("[share] Could not sweep:", error));
  }
  const writable = root ? await withinLimit(writableWorks(root), false) : false;
  let syncHandle: SyncHandleClient | undefined;
  if (root && !writable && typeof Worker === "function") {
    const client = syncHandleClient();
    if (await withinLimit(syncHandleWorks(client), false)) syncHandle = client;
  }
  return {
    can: {
      pickFolder: canPickFolder(),
      streamDownload: worker !== undefined,
      writable,
      syncHandle: syncHandle !== undefined,
    },
    root,
    worker,
    syncHandle,
  };
}

/** What the browser says of this origin's storage, or undefined when it does not say. */
export async function storageEstimate(): Promise<StorageEstimate | undefined> {
  const storage = navigator.storage as { estimate?: () => Promise<StorageEstimate> } | undefined;
  if (typeof storage?.estimate !== "function") return undefined;
  try {
    const { quota, usage } = await storage.estimate();
    return typeof quota === "number" && typeof usage === "number" ? { quota, usage } : undefined;
  } catch {
    return undefined;
  }
}
