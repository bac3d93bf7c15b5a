// Saving a share as downloads, in browsers without folder access: a single file as itself, a
// share of several files or a folder as one ZIP. The way each download is written (streamed,
// staged in private storage, or in memory) is chosen by the caller.
import type { FileInfo } from "../transfer/packets";
import type { StartDownload } from "./download";
import type { FileSink, FileWriter } from "./receiver";
import { safeSegment } from "./safeName";
import { shareLayout } from "./shareFolder";
import { zipLength, zipSink } from "./zipSink";

/** Whether the share is saved as one ZIP: several files, or a file inside a folder. */
export function savedAsZip(files: readonly FileInfo[]): boolean {
  return files.length > 1 || files.some((file) => (file.relativePath || file.name).includes("/"));
}

/** How many bytes the downloads take: the ZIP's length, or the single file's size. */
export function downloadBytes(files: readonly FileInfo[]): number | Error {
  if (savedAsZip(files)) return zipLength(files);
  const layout = shareLayout(files);
  return layout instanceof Error ? layout : files.reduce((sum, file) => sum + file.size, 0);
}

/** One download per file, under its name made safe. */
export function fileDownloadSink(start: StartDownload): FileSink {
  return {
    async open(record: FileInfo): Promise<FileWriter> {
      const name = safeSegment(record.name);
      if (name instanceof Error) throw name;
      const download = await start({
        name,
        type: record.type || "application/octet-stream",
        size: record.size,
      });
      return {
        write: (chunk) => download.write(chunk),
        close: () => download.close(),
        abort: () => download.abort("The file did not arrive whole"),
      };
    },
  };
}

/** The share's downloads: one ZIP or one file. */
export function downloadSink(files: readonly FileInfo[], start: StartDownload): FileSink | Error {
  return savedAsZip(files) ? zipSink(files, start) : fileDownloadSink(start);
}
