// Files staged in the origin's private storage while they arrive, before they are offered as
// downloads. Each visit names its entries after itself and holds a lock of that name while the
// page is open, so a later visit can tell what an earlier one left behind and remove it.

export interface StoredFile {
  getFile(): Promise<File>;
  createWritable?: () => Promise<WritableFile>;
}

export interface WritableFile {
  write(data: BufferSource): Promise<void>;
  close(): Promise<void>;
  abort(): Promise<void>;
}

/** The origin's private storage, as far as staging needs it. */
export interface PrivateStorage {
  getFileHandle(name: string, options: { create: boolean }): Promise<StoredFile>;
  removeEntry(name: string): Promise<void>;
  keys?: () => AsyncIterable<string>;
}

const PREFIX = "receiving-";
const LOCK_PREFIX = "skiffly-staging-";
// Without locks an entry is taken for left behind once it is this old.
const STALE_MS = 24 * 60 * 60 * 1000;

const visit = crypto.randomUUID();
let visitLock: Promise<void> | undefined;

interface LockManager {
  request(name: string, callback: () => Promise<void>): Promise<void>;
  query(): Promise<{ held?: { name?: string }[] }>;
}

function locks(): LockManager | undefined {
  const manager = (navigator as { locks?: LockManager }).locks;
  return manager && typeof manager.request === "function" ? manager : undefined;
}

/** Holds this visit's lock until the page goes away. */
function holdVisitLock(): void {
  const manager = locks();
  if (!manager || visitLock) return;
  visitLock = manager.request(`${LOCK_PREFIX}${visit}`, () => new Promise<void>(() => {}));
}

/** A new entry name of this visit's. */
export function stagedName(): string {
  holdVisitLock();
  return `${PREFIX}${visit}-${crypto.randomUUID()}`;
}

/** The visit that staged `entry`, or undefined when it is not a staged entry. */
export function visitOf(entry: string): string | undefined {
  if (!entry.startsWith(PREFIX)) return undefined;
  const rest = entry.slice(PREFIX.length);
  // A visit is one UUID: 36 characters.
  return rest.length > 37 ? rest.slice(0, 36) : undefined;
}

/** The origin's private storage, or undefined when this browser has none or refuses it. */
export async function privateStorage(): Promise<PrivateStorage | undefined> {
  const storage = navigator.storage as { getDirectory?: () => Promise<PrivateStorage> } | undefined;
  if (typeof storage?.getDirectory !== "function") return undefined;
  try {
    return await storage.getDirectory();
  } catch (error) {
    console.warn("[share] No private storage:", error);
    return undefined;
  }
}

/** Removes the staged entries of visits that are no longer open; returns their names. */
export async function sweepStaged(root: PrivateStorage, now = Date.now()): Promise<string[]> {
  if (typeof root.keys !== "function") return [];
  const manager = locks();
  const open = new Set<string>([visit]);
  let known = false;
  if (manager) {
    try {
      for (const lock of (await manager.query()).held ?? []) {
        if (lock.name?.startsWith(LOCK_PREFIX)) open.add(lock.name.slice(LOCK_PREFIX.length));
      }
      known = true;
    } catch (error) {
      console.warn("[share] Open visits unknown:", error);
    }
  }
  const removed: string[] = [];
  for await (const entry of root.keys()) {
    const owner = visitOf(entry);
    if (owner === undefined || open.has(owner)) continue;
    if (!known) {
      const file = await (await root.getFileHandle(entry, { create: false })).getFile();
      if (now - file.lastModified < STALE_MS) continue;
    }
    try {
      await root.removeEntry(entry);
      removed.push(entry);
    } catch (error) {
      console.warn("[share] Could not remove a left-behind file:", error);
    }
  }
  return removed;
}
