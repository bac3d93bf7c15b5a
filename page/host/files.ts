// The files the host holds for the page: chosen through the host's own chooser, dropped on the
// window, or given to a file input (whose chooser the host answers). The page gets records with
// opaque handles, never paths, and the texts of what could not be taken.
import { invoke, listen, type Unlisten } from "./bridge";

export const FILES_DROPPED = "files-dropped";
export const FILES_CHOSEN = "files-chosen";
export const FILES_DRAG = "files-drag";

// A file the host holds for the page: the page sees its record and an opaque handle, and the
// host reads and sends its bytes.
export interface HostFile {
  readonly handle: string;
  readonly relativePath: string;
  readonly name: string;
  readonly size: number;
  readonly type: string;
}

export interface GivenFiles {
  files: HostFile[];
  // One text per entry that was not taken (an unreadable file, an empty folder...).
  errors: string[];
  // One line on what a folder's walk leaves out by design ("2 links not followed"), if anything.
  leftOut?: string;
}

function isHostFile(value: unknown): value is HostFile {
  const record = value as Record<string, unknown> | null;
  return (
    typeof record === "object" &&
    record !== null &&
    typeof record.handle === "string" &&
    typeof record.relativePath === "string" &&
    typeof record.name === "string" &&
    typeof record.size === "number" &&
    typeof record.type === "string"
  );
}

/** The host's payload as records; anything malformed is refused rather than half used. */
export function givenFilesOf(payload: unknown): GivenFiles {
  const record = payload as { files?: unknown; errors?: unknown; leftOut?: unknown } | null;
  const files = record?.files;
  const errors = record?.errors;
  if (
    !Array.isArray(files) ||
    !files.every(isHostFile) ||
    !Array.isArray(errors) ||
    !errors.every((e) => typeof e === "string")
  ) {
    throw new Error("The host's file records are malformed");
  }
  return {
    files: files.map(({ handle, relativePath, name, size, type }) => ({
      handle,
      relativePath,
      name,
      size,
      type,
    })),
    errors: [...errors],
    ...(typeof record?.leftOut === "string" && record.leftOut ? { leftOut: record.leftOut } : {}),
  };
}

/**
 * The files the application was started with ("skiffly FILE…", Open With), once the page is
 * ready for them; null when there are none. Files handed over later come as a drop's do.
 */
export async function openedFiles(): Promise<GivenFiles | null> {
  const payload = await invoke("files.opened", {});
  return payload === null ? null : givenFilesOf(payload);
}

/** Opens the host's chooser for several files or one folder; nothing when cancelled. */
export async function chooseFiles(folder: boolean): Promise<GivenFiles> {
  return givenFilesOf(await invoke("files.choose", { folder }));
}

/** Lets the host forget every file it was given; only when no share uses them. */
export async function releaseFiles(): Promise<void> {
  await invoke("files.release", {});
}

/** Files dropped on the window or given to a file input. */
export async function onFilesGiven(handler: (given: GivenFiles) => void): Promise<Unlisten> {
  const deliver = (payload: unknown) => {
    let given: GivenFiles;
    try {
      given = givenFilesOf(payload);
    } catch (error) {
      console.error("[files]", error);
      return;
    }
    handler(given);
  };
  const stops = await Promise.all([listen(FILES_DROPPED, deliver), listen(FILES_CHOSEN, deliver)]);
  return () => stops.forEach((stop) => stop());
}

/** True while a drag of files is over the window, false once it leaves or drops. */
export function onFilesDrag(handler: (over: boolean) => void): Promise<Unlisten> {
  return listen(FILES_DRAG, (payload) => {
    if (typeof payload === "boolean") handler(payload);
  });
}
