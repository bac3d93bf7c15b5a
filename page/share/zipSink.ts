// A share of several files or a folder saved as one ZIP download, written as the files arrive
// (stored, not compressed; ZIP64 where sizes need it), with the share's relative paths under
// one folder named after the share.
import { makeZip, predictLength } from "client-zip";
import type { FileInfo } from "../transfer/packets";
import type { Download, StartDownload } from "./download";
import { handOff, type HandOff } from "./handOff";
import type { FileSink, FileWriter } from "./receiver";
import { numberedName } from "./safeName";
import { shareLayout } from "./shareFolder";

interface Entry {
  name: string;
  size: number;
  lastModified: Date;
  input: ReadableStream<Uint8Array>;
}

/** Each file's path inside the archive, in list order: no two the same. */
export function zipPaths(files: readonly FileInfo[]): string[] | Error {
  const layout = shareLayout(files);
  if (layout instanceof Error) return layout;
  const taken = new Set<string>();
  return layout.places.map((place) => {
    const folder = [layout.folder, ...place.slice(0, -1)].join("/");
    const name = place[place.length - 1];
    let path = `${folder}/${name}`;
    for (let n = 2; taken.has(path.toLowerCase()); n++) path = `${folder}/${numberedName(name, n)}`;
    taken.add(path.toLowerCase());
    return path;
  });
}

/** The archive's name: the shared folder's, or "Shared files". */
export function zipName(files: readonly FileInfo[]): string | Error {
  const layout = shareLayout(files);
  return layout instanceof Error ? layout : `${layout.folder}.zip`;
}

/** The archive's exact length in bytes. */
export function zipLength(files: readonly FileInfo[]): number | Error {
  const paths = zipPaths(files);
  if (paths instanceof Error) return paths;
  return Number(predictLength(files.map((file, i) => ({ name: paths[i], size: file.size }))));
}

/** Waits for the next macrotask: what was queued by then has been handled. */
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export function zipSink(files: readonly FileInfo[], start: StartDownload): FileSink | Error {
  const paths = zipPaths(files);
  const name = zipName(files);
  const size = zipLength(files);
  if (paths instanceof Error) return paths;
  if (name instanceof Error) return name;
  if (size instanceof Error) return size;

  // The archive's entries, handed to the ZIP writer one at a time as each file opens.
  const queue: (Entry | null)[] = [];
  let wakeEntries: (() => void) | undefined;
  let asked = 0;
  let askedChanged: (() => void) | undefined;
  const push = (entry: Entry | null) => {
    queue.push(entry);
    wakeEntries?.();
  };
  async function* entries(): AsyncGenerator<Entry> {
    for (;;) {
      asked++;
      askedChanged?.();
      while (queue.length === 0) await new Promise<void>((resolve) => (wakeEntries = resolve));
      const entry = queue.shift();
      if (!entry) return;
      yield entry;
    }
  }

  let download: Download | undefined;
  let pumping: Promise<void> | undefined;
  let reading = false;
  let readingAgain: (() => void) | undefined;
  let failure: Error | undefined;
  let current: HandOff | undefined;

  const pump = async (target: Download) => {
    const reader = makeZip(entries(), { buffersAreUTF8: true }).getReader();
    try {
      for (;;) {
        reading = true;
        readingAgain?.();
        const { done, value } = await reader.read();
        reading = false;
        if (done) break;
        await target.write(value);
      }
      await target.close();
    } catch (error) {
      failure = error instanceof Error ? error : new Error(String(error));
      readingAgain?.();
      askedChanged?.();
      current?.error(failure);
      await reader.cancel(failure).catch(() => {});
      throw failure;
    }
  };

  // Once the writer has asked for entry `count` and every byte before it is handed on.
  const handedOn = async (count: number) => {
    while (asked < count) {
      if (failure) throw failure;
      await new Promise<void>((resolve) => (askedChanged = resolve));
    }
    for (;;) {
      await settle();
      if (failure) throw failure;
      if (reading) return;
      await new Promise<void>((resolve) => (readingAgain = resolve));
    }
  };

  return {
    async open(record: FileInfo): Promise<FileWriter> {
      const index = files.indexOf(record);
      if (index < 0) throw new Error(`Not a file of this share: ${record.name}`);
      if (failure) throw failure;
      if (!download) {
        download = await start({ name, type: "application/zip", size });
        pumping = pump(download);
        pumping.catch(() => {});
      }
      const input = handOff();
      current = input;
      push({
        name: paths[index],
        size: record.size,
        lastModified: new Date(),
        input: input.stream,
      });
      const target = download;
      return {
        write: (chunk) => input.write(chunk),
        async close() {
          input.close();
          if (index < files.length - 1) {
            await handedOn(index + 2);
            return;
          }
          push(null);
          await pumping;
        },
        async abort() {
          const reason = new Error("The share did not arrive whole");
          input.error(reason);
          push(null);
          await target.abort(reason.message);
        },
      };
    },
  };
}
