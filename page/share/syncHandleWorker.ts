// A dedicated worker that writes staged files through `createSyncAccessHandle`, the one way to
// write the origin's private storage in engines without `createWritable`. One request at a
// time per entry; every answer carries the request's id.
import type { SyncRequest, SyncReply } from "./syncHandleProtocol";

interface SyncAccessHandle {
  write(buffer: BufferSource, options: { at: number }): number;
  // Promise-returning in the engines that first shipped them.
  flush(): void | Promise<void>;
  close(): void | Promise<void>;
}

interface WorkerFileHandle {
  createSyncAccessHandle(): Promise<SyncAccessHandle>;
}

interface WorkerRoot {
  getFileHandle(name: string, options: { create: boolean }): Promise<WorkerFileHandle>;
  removeEntry(name: string): Promise<void>;
}

const open = new Map<string, { handle: SyncAccessHandle; at: number }>();

async function root(): Promise<WorkerRoot> {
  const storage = navigator.storage as unknown as { getDirectory(): Promise<WorkerRoot> };
  return storage.getDirectory();
}

async function answer(request: SyncRequest): Promise<number | undefined> {
  switch (request.op) {
    case "open": {
      const file = await (await root()).getFileHandle(request.entry, { create: true });
      if (typeof file.createSyncAccessHandle !== "function") {
        throw new Error("This browser cannot write to its private storage");
      }
      const handle = await file.createSyncAccessHandle();
      open.set(request.entry, { handle, at: 0 });
      return undefined;
    }
    case "write": {
      const file = open.get(request.entry);
      if (!file) throw new Error("Not an open file");
      const bytes = request.bytes;
      let done = 0;
      while (done < bytes.byteLength) {
        const wrote = file.handle.write(bytes.subarray(done), { at: file.at + done });
        if (wrote <= 0) throw new Error("The browser's storage is full");
        done += wrote;
      }
      file.at += done;
      return file.at;
    }
    case "close": {
      const file = open.get(request.entry);
      open.delete(request.entry);
      if (!file) throw new Error("Not an open file");
      await file.handle.flush();
      await file.handle.close();
      return file.at;
    }
    case "remove": {
      const file = open.get(request.entry);
      open.delete(request.entry);
      await Promise.resolve(file?.handle.close()).catch(() => {});
      await (await root()).removeEntry(request.entry).catch(() => {});
      return undefined;
    }
  }
}

self.onmessage = (event: MessageEvent<SyncRequest>) => {
  const request = event.data;
  answer(request).then(
    (at) => postMessage({ id: request.id, at } satisfies SyncReply),
    (error: unknown) => {
      const { name, message } = (error ?? {}) as { name?: unknown; message?: unknown };
      postMessage({
        id: request.id,
        error: String(message ?? error),
        name: typeof name === "string" ? name : undefined,
      } satisfies SyncReply);
    },
  );
};
