// One file that the browser saves as a download, fed as the bytes arrive, and the paced offer
// of a download's URL: engines keep only the last of several `<a download>` clicks made close
// together, so offers go one at a time with a pause between them.

export interface DownloadSpec {
  /** The name it is saved under, already made safe. */
  name: string;
  type: string;
  /** Exact byte length, known before the first byte. */
  size: number;
}

export interface Download {
  write(chunk: Uint8Array): Promise<void>;
  /** Resolves once every byte has been handed to the browser's download. */
  close(): Promise<void>;
  /** Drops what was written; nothing of it is offered or left behind. */
  abort(reason: string): Promise<void>;
}

export type StartDownload = (spec: DownloadSpec) => Promise<Download>;

// Measured in WebKit: clicks closer than about 20 ms lose all but the last; a whole second
// leaves room for a slow machine.
export const OFFER_GAP_MS = 1000;

let lastOffer: Promise<void> = Promise.resolve();

/**
 * Offers `url` as a download, at least OFFER_GAP_MS after the previous offer: a hidden link
 * with the `download` attribute, or with `navigate` a navigation of the page itself (which a
 * download worker answers in every engine, where some engines send a link's download past it;
 * an answer that is an attachment leaves the page where it is).
 */
export function offerUrl(url: string, name: string, navigate = false): Promise<void> {
  const offered = lastOffer.then(() => {
    if (navigate) {
      location.assign(url);
      return;
    }
    const anchor = document.createElement("a");
    anchor.href = url;
    anchor.download = name;
    anchor.hidden = true;
    document.body.append(anchor);
    anchor.click();
    anchor.remove();
  });
  lastOffer = offered.then(() => new Promise((resolve) => setTimeout(resolve, OFFER_GAP_MS)));
  return offered;
}

// How long an offered Blob's URL (and what backs it) stays for the download to read it.
export const OFFER_LIFETIME_MS = 60000;

/** Offers `blob` as a download; `done` runs once its URL is no longer needed. */
export async function offerBlob(blob: Blob, name: string, done: () => void): Promise<void> {
  const url = URL.createObjectURL(blob);
  await offerUrl(url, name);
  setTimeout(() => {
    URL.revokeObjectURL(url);
    done();
  }, OFFER_LIFETIME_MS);
}
