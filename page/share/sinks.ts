// Where received files are saved: into a folder that the recipient picks (written to disk as
// the bytes arrive, keeping the files' relative paths), or, in browsers without folder
// access, as one download per file, stored as the bytes arrive and offered once whole.
import type { FileInfo } from "../transfer/packets";
import { pathSegments } from "./link";
import type { FileSink, FileWriter } from "./receiver";

interface WritableFile {
  write(data: BufferSource): Promise<void>;
  close(): Promise<void>;
  abort(): Promise<void>;
}

interface FolderHandle {
  getDirectoryHandle(name: string, options: { create: boolean }): Promise<FolderHandle>;
  getFileHandle(
    name: string,
    options: { create: boolean },
  ): Promise<{ createWritable(): Promise<WritableFile> }>;
}

// Chunks are gathered into blocks of this size before they are written: a storage write per
// 16 KiB chunk costs the browser more than the rest of receiving.
export const WRITE_BLOCK_SIZE = 1 << 20;

/** Writes to `writable` in blocks of WRITE_BLOCK_SIZE; the last, shorter block on close. */
function blockWriter(writable: WritableFile): FileWriter {
  let block = new Uint8Array(WRITE_BLOCK_SIZE);
  let used = 0;
  const flush = async () => {
    if (used === 0) return;
    const full = block.subarray(0, used);
    block = new Uint8Array(WRITE_BLOCK_SIZE);
    used = 0;
    await writable.write(full);
  };
  return {
    async write(chunk) {
      if (used + chunk.byteLength > WRITE_BLOCK_SIZE) await flush();
      if (chunk.byteLength >= WRITE_BLOCK_SIZE) {
        await writable.write(chunk as Uint8Array<ArrayBuffer>);
        return;
      }
      block.set(chunk, used);
      used += chunk.byteLength;
    },
    async close() {
      await flush();
      await writable.close();
    },
    abort: () => writable.abort(),
  };
}

type FolderPicker = (options: { mode: "readwrite" }) => Promise<FolderHandle>;

function folderPicker(): FolderPicker | undefined {
  const picker = (window as { showDirectoryPicker?: FolderPicker }).showDirectoryPicker;
  return typeof picker === "function" ? picker.bind(window) : undefined;
}

export function canPickFolder(): boolean {
  return folderPicker() !== undefined;
}

/** Asks for the folder; must run from a user's click. Undefined when the user backs out. */
export async function pickFolderSink(): Promise<FileSink | undefined> {
  const picker = folderPicker();
  if (!picker) throw new Error("This browser cannot save into a folder");
  let folder: FolderHandle;
  try {
    folder = await picker({ mode: "readwrite" });
  } catch (error) {
    if ((error as { name?: unknown }).name === "AbortError") return undefined;
    throw error;
  }
  return {
    async open(record: FileInfo): Promise<FileWriter> {
      const segments = pathSegments(record.relativePath || record.name);
      if (segments instanceof Error) throw segments;
      let dir = folder;
      for (const segment of segments.slice(0, -1)) {
        dir = await dir.getDirectoryHandle(segment, { create: true });
      }
      const handle = await dir.getFileHandle(segments[segments.length - 1], { create: true });
      return blockWriter(await handle.createWritable());
    },
  };
}

interface StoredFileHandle {
  createWritable(): Promise<WritableFile>;
  getFile(): Promise<File>;
}

/** The origin's private storage, as far as a download needs it. */
export interface PrivateStorage {
  getFileHandle(name: string, options: { create: boolean }): Promise<StoredFileHandle>;
  removeEntry(name: string): Promise<void>;
}

async function privateStorage(): Promise<PrivateStorage | undefined> {
  const storage = navigator.storage as { getDirectory?: () => Promise<PrivateStorage> } | undefined;
  if (typeof storage?.getDirectory !== "function") return undefined;
  try {
    return await storage.getDirectory();
  } catch (error) {
    console.warn("[share] No private storage, files are gathered in memory:", error);
    return undefined;
  }
}

// How long a finished file stays stored (and its URL valid) for the download to take it.
const OFFER_LIFETIME_MS = 60000;

function offerDownload(blob: Blob, name: string, done: () => void): void {
  const url = URL.createObjectURL(blob);
  const anchor = document.createElement("a");
  anchor.href = url;
  anchor.download = name;
  anchor.hidden = true;
  document.body.append(anchor);
  anchor.click();
  anchor.remove();
  setTimeout(() => {
    URL.revokeObjectURL(url);
    done();
  }, OFFER_LIFETIME_MS);
}

/**
 * One download per file. The bytes go to the origin's private storage as they arrive, so a
 * file of any size is never held in memory; once it is whole, the stored file is offered as the
 * download. Where there is no such storage, the file is gathered in memory.
 */
export function downloadSink(
  storage: Promise<PrivateStorage | undefined> = privateStorage(),
): FileSink {
  return {
    async open(record: FileInfo): Promise<FileWriter> {
      const type = record.type || "application/octet-stream";
      const folder = await storage;
      if (folder) return storedDownload(folder, record.name, type);
      let parts: BlobPart[] = [];
      return {
        async write(chunk) {
          parts.push(chunk as Uint8Array<ArrayBuffer>);
        },
        async close() {
          offerDownload(new Blob(parts, { type }), record.name, () => {});
          parts = [];
        },
        async abort() {
          parts = [];
        },
      };
    },
  };
}

async function storedDownload(
  folder: PrivateStorage,
  name: string,
  type: string,
): Promise<FileWriter> {
  const entry = `receiving-${crypto.randomUUID()}`;
  const remove = () =>
    folder.removeEntry(entry).catch((error: unknown) => {
      console.warn("[share] Could not remove a stored file:", error);
    });
  const handle = await folder.getFileHandle(entry, { create: true });
  const writable = blockWriter(await handle.createWritable());
  return {
    write: (chunk) => writable.write(chunk),
    async close() {
      await writable.close();
      const file = await handle.getFile();
      offerDownload(file.slice(0, file.size, type), name, () => void remove());
    },
    async abort() {
      // A writable that already failed cannot be aborted; its entry goes all the same.
      await writable.abort().catch(() => {});
      await remove();
    },
  };
}

/** Passes every file on to `inner` and reports each saved file's size and SHA-256. */
export function digestingSink(
  inner: FileSink,
  onsaved: (record: FileInfo, size: number, sha256: string) => void,
): FileSink {
  return {
    async open(record) {
      const writer = await inner.open(record);
      const parts: BlobPart[] = [];
      return {
        async write(chunk) {
          parts.push(chunk.slice() as Uint8Array<ArrayBuffer>);
          await writer.write(chunk);
        },
        async close() {
          await writer.close();
          const bytes = await new Blob(parts).arrayBuffer();
          const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
          onsaved(record, bytes.byteLength, hex(digest));
        },
        abort: () => writer.abort(),
      };
    },
  };
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
