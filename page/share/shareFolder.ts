// Where a share lands in the folder the recipient picked: always in a folder of its own that
// the page creates, never among files that are already there. A shared folder keeps its own
// name ("album", or "album (2)" when the picked folder has one); loose files go into
// "Shared files". Inside, a name that is taken gets a number, so nothing is ever replaced.
import type { FileInfo } from "../transfer/packets";
import { numberedName, safePath } from "./safeName";

export const LOOSE_FILES_FOLDER = "Shared files";
// "name (2)" up to "name (999)"; past that the picked folder is hardly the place.
const MAX_NUMBER = 999;

export interface EntryHandle {
  getDirectoryHandle(name: string, options: { create: boolean }): Promise<EntryHandle>;
  getFileHandle(name: string, options: { create: boolean }): Promise<unknown>;
  removeEntry(name: string): Promise<void>;
}

export interface ShareLayout {
  /** The name of the share's own folder (before numbering). */
  folder: string;
  /** Each file's place inside that folder, in list order. */
  places: string[][];
}

/** The share's folder and its files' places, or an error when a name cannot be saved. */
export function shareLayout(files: readonly FileInfo[]): ShareLayout | Error {
  const paths: string[][] = [];
  for (const file of files) {
    const path = safePath(file.relativePath || file.name);
    if (path instanceof Error) return path;
    paths.push(path);
  }
  const top = paths[0]?.[0];
  const oneFolder = paths.length > 0 && paths.every((path) => path.length > 1 && path[0] === top);
  if (oneFolder && top !== undefined) {
    return { folder: top, places: paths.map((path) => path.slice(1)) };
  }
  return { folder: LOOSE_FILES_FOLDER, places: paths };
}

function errorName(error: unknown): unknown {
  return (error as { name?: unknown } | null)?.name;
}

/** Whether `dir` holds an entry, file or folder, of that name. */
export async function entryExists(dir: EntryHandle, name: string): Promise<boolean> {
  try {
    await dir.getFileHandle(name, { create: false });
    return true;
  } catch (error) {
    if (errorName(error) === "TypeMismatchError") return true;
    if (errorName(error) === "NotFoundError") return false;
    throw error;
  }
}

/** The first of `name`, then its numbered forms, that `dir` does not hold. */
export async function freeName(
  dir: EntryHandle,
  name: string,
  numbered: (name: string, n: number) => string = numberedName,
): Promise<string> {
  if (!(await entryExists(dir, name))) return name;
  for (let n = 2; n <= MAX_NUMBER; n++) {
    const candidate = numbered(name, n);
    if (!(await entryExists(dir, candidate))) return candidate;
  }
  throw new Error(`The folder already holds ${name} and ${MAX_NUMBER - 1} numbered copies`);
}

/** Creates the share's own folder under `picked`, under a name nothing there has. */
export async function createShareFolder(picked: EntryHandle, name: string): Promise<EntryHandle> {
  const free = await freeName(picked, name, (base, n) => `${base} (${n})`);
  return picked.getDirectoryHandle(free, { create: true });
}
