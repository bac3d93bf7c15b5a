// Messages between the page and the download worker. The page registers a download with the
// worker (the first message, with a port of its own), then feeds its bytes through that port.

// The worker's script is built into /assets/ under a hashed name; its scope is that folder.
export const DOWNLOAD_SCOPE = "/assets/";
export const DOWNLOAD_PATH = "/assets/downloads/";

/** Page to worker, on the worker itself. */
export type WorkerMessage =
  | { type: "download"; id: string; name: string; mime: string; size: number }
  | { type: "keepalive" };

/** Page to worker, on a download's port. */
export type FeedMessage =
  | { type: "chunk"; bytes: Uint8Array<ArrayBuffer> }
  | { type: "end" }
  | { type: "abort"; reason: string };

/** Worker to page, on a download's port. */
export type WorkerReply =
  | { type: "registered" }
  /** The browser asked for the download's URL: it is saving it. */
  | { type: "started" }
  /** The browser has read this many bytes in all. */
  | { type: "drained"; bytes: number }
  /** The browser read every byte after the end. */
  | { type: "finished" }
  /** The browser stopped reading: the user canceled it or the disk refused. */
  | { type: "canceled"; reason: string };

/** A download's URL: its id, then its name for browsers that name the file after the URL. */
export function downloadUrl(id: string, name: string): string {
  return `${DOWNLOAD_PATH}${id}/${encodeURIComponent(name)}`;
}

/** The id in a download URL's path, or undefined. */
export function downloadIdOf(pathname: string): string | undefined {
  if (!pathname.startsWith(DOWNLOAD_PATH)) return undefined;
  const id = pathname.slice(DOWNLOAD_PATH.length).split("/")[0];
  return id === "" ? undefined : id;
}

/** A Content-Disposition that carries any name (RFC 6266 with RFC 5987's encoding). */
export function attachmentHeader(name: string): string {
  const ascii = name.replace(/[^\x20-\x7e]|["\\%]/g, "_");
  const encoded = encodeURIComponent(name).replace(
    /['()*]/g,
    (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`,
  );
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encoded}`;
}
