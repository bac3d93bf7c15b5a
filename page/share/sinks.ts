// Where received files are saved: into a folder that the recipient picks (written to disk as
// the bytes arrive, keeping the files' relative paths), or, in browsers without folder
// access, as one download per file.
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
      const writable = await handle.createWritable();
      return {
        write: (chunk) => writable.write(chunk as Uint8Array<ArrayBuffer>),
        close: () => writable.close(),
        abort: () => writable.abort(),
      };
    },
  };
}

/** One download per file, offered once the file is whole. */
export function downloadSink(): FileSink {
  return {
    async open(record: FileInfo): Promise<FileWriter> {
      let parts: BlobPart[] = [];
      return {
        async write(chunk) {
          parts.push(chunk as Uint8Array<ArrayBuffer>);
        },
        async close() {
          const blob = new Blob(parts, { type: record.type || "application/octet-stream" });
          parts = [];
          const url = URL.createObjectURL(blob);
          const anchor = document.createElement("a");
          anchor.href = url;
          anchor.download = record.name;
          anchor.hidden = true;
          document.body.append(anchor);
          anchor.click();
          anchor.remove();
          // The download has taken its copy once the click has been handled.
          setTimeout(() => URL.revokeObjectURL(url), 60000);
        },
        async abort() {
          parts = [];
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
