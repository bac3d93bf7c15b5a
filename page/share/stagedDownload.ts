// A download staged in the origin's private storage through `createWritable`, written as the
// bytes arrive and offered once whole; the entry goes once the download had time to read it.
import { blockWriter } from "./blockWriter";
import { offerBlob, type Download, type DownloadSpec } from "./download";
import { stagedName, type PrivateStorage } from "./staging";

export async function stagedDownload(root: PrivateStorage, spec: DownloadSpec): Promise<Download> {
  const entry = stagedName();
  const remove = () =>
    root.removeEntry(entry).catch((error: unknown) => {
      console.warn("[share] Could not remove a staged file:", error);
    });
  const handle = await root.getFileHandle(entry, { create: true });
  let writer;
  try {
    if (typeof handle.createWritable !== "function") {
      throw new Error("This browser cannot write to its private storage");
    }
    writer = blockWriter(await handle.createWritable());
  } catch (error) {
    await remove();
    throw error;
  }
  return {
    write: (chunk) => writer.write(chunk),
    async close() {
      await writer.close();
      const file = await handle.getFile();
      if (file.size !== spec.size) {
        await remove();
        throw new Error(`${spec.name} was stored with ${file.size} of its ${spec.size} bytes`);
      }
      await offerBlob(file.slice(0, file.size, spec.type), spec.name, () => void remove());
    },
    async abort() {
      // A writable that already failed cannot be aborted; its entry goes all the same.
      await writer.abort().catch(() => {});
      await remove();
    },
  };
}
