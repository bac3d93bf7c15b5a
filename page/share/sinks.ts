// Saving into a folder of its own inside the folder that the recipient picks, written to disk
// as the bytes arrive and keeping the files' relative paths; and the test's digest of what was
// saved. Names are made safe first; nothing that exists is ever replaced.
import type { FileInfo } from "../transfer/packets";
import { blockWriter } from "./blockWriter";
import type { FileSink, FileWriter } from "./receiver";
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
