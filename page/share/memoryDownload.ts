// The last resort: a download gathered in memory and offered whole. Only for browsers with no
// way to save as the bytes arrive, and only up to MEMORY_CEILING for the whole share.
import { offerBlob, type Download, type DownloadSpec } from "./download";
import { exactBytes } from "./exactBytes";

export const MEMORY_CEILING = 256 * 1024 * 1024;

export async function memoryDownload(spec: DownloadSpec): Promise<Download> {
  let parts: BlobPart[] = [];
  return {
    async write(chunk) {
      parts.push(exactBytes(chunk));
    },
    async close() {
      const blob = new Blob(parts, { type: spec.type });
      parts = [];
      await offerBlob(blob, spec.name, () => {});
    },
    async abort() {
      parts = [];
    },
  };
}
