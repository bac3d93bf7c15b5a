// Where received files are saved: into a folder of its own inside the folder that the
// recipient picks (written to disk as the bytes arrive, keeping the files' relative paths), or,
// in browsers without folder access, as one download per file, stored as the bytes arrive and
// offered once whole. Names are made safe first; nothing that exists is ever replaced.
import type { FileInfo } from "../transfer/packets";
import type { FileSink, FileWriter } from "./receiver";
import { safeSegment } from "./safeName";
import { createShareFolder, freeName, shareLayout, type EntryHandle } from "./shareFolder";

interface WritableFile {
  write(data: BufferSource): Promise<void>;
  close(): Promise<void>;
  abort(): Promise<void>;
}

interface FolderHandle extends EntryHandle {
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

/**
 * Asks for the folder; must run from a user's click. Undefined when the user backs out. The
 * share's folder is made inside it when the first file opens.
 */
export async function pickFolderSink(files: readonly FileInfo[]): Promise<FileSink | undefined> {
  const picker = folderPicker();
  if (!picker) throw new Error("This browser cannot save into a folder");
  const layout = shareLayout(files);
  if (layout instanceof Error) throw layout;
  let folder: FolderHandle;
  try {
    folder = await picker({ mode: "readwrite" });
  } catch (error) {
    if ((error as { name?: unknown }).name === "AbortError") return undefined;
    throw error;
  }
  return folderSink(folder, files, layout.folder, layout.places);
}

/** Saves the share's files into a new folder `name` (or a numbered one) inside `picked`. */
export function folderSink(
  picked: FolderHandle,
  files: readonly FileInfo[],
  name: string,
  places: readonly string[][],
): FileSink {
  let shareFolder: Promise<FolderHandle> | undefined;
  return {
    async open(record: FileInfo): Promise<FileWriter> {
      const place = places[files.indexOf(record)];
      if (place === undefined) throw new Error(`Not a file of this share: ${record.name}`);
      shareFolder ??= createShareFolder(picked, name) as Promise<FolderHandle>;
      let dir = await shareFolder;
      for (const segment of place.slice(0, -1)) {
        dir = await dir.getDirectoryHandle(segment, { create: true });
      }
      const fileName = await freeName(dir, place[place.length - 1]);
      const handle = await dir.getFileHandle(fileName, { create: true });
      const writer = blockWriter(await handle.createWritable());
      const parent = dir;
      return {
        write: (chunk) => writer.write(chunk),
        close: () => writer.close(),
        // A file that did not arrive whole is not left behind, not even empty.
        async abort() {
          await writer.abort().catch(() => {});
          await parent.removeEntry(fileName).catch((error: unknown) => {
            console.warn("[share] Could not remove an unfinished file:", error);
          });
        },
      };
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
      // The browser saves a download under a name of its own when the name is taken.
      const name = safeSegment(record.name);
      if (name instanceof Error) throw name;
      const folder = await storage;
      if (folder) return storedDownload(folder, name, type);
      let parts: BlobPart[] = [];
      return {
        async write(chunk) {
          parts.push(chunk as Uint8Array<ArrayBuffer>);
        },
        async close() {
          offerDownload(new Blob(parts, { type }), name, () => {});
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
