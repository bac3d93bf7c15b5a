// A download staged in the origin's private storage by the sync-access-handle worker (engines
// without `createWritable`), written as the bytes arrive and offered once whole.
import { blockWriter } from "./blockWriter";
import { offerBlob, type Download, type DownloadSpec } from "./download";
import { stagedName, type PrivateStorage } from "./staging";
import type { SyncReply, SyncRequest } from "./syncHandleProtocol";

type Op = SyncRequest extends infer R ? (R extends SyncRequest ? Omit<R, "id"> : never) : never;

export interface WorkerPort {
  postMessage(message: SyncRequest, transfer: Transferable[]): void;
  onmessage: ((event: MessageEvent<SyncReply>) => void) | null;
  onerror?: ((event: Event) => void) | null;
}

/** Requests and answers with the worker, matched by id. */
export class SyncHandleClient {
  private next = 1;
  private readonly waiting = new Map<number, (reply: SyncReply) => void>();

  constructor(private readonly port: WorkerPort) {
    port.onmessage = (event) => {
      this.waiting.get(event.data.id)?.(event.data);
      this.waiting.delete(event.data.id);
    };
    port.onerror = () => {
      for (const [id, settle] of this.waiting) settle({ id, error: "The storage worker failed" });
      this.waiting.clear();
    };
  }

  async ask(op: Op): Promise<number | undefined> {
    const id = this.next++;
    const request = { ...op, id } as SyncRequest;
    const reply = await new Promise<SyncReply>((resolve) => {
      this.waiting.set(id, resolve);
      // Copied, not transferred: a block may be a chunk that its sender still holds.
      this.port.postMessage(request, []);
    });
    if (reply.error !== undefined) {
      throw Object.assign(new Error(reply.error), { name: reply.name ?? "Error" });
    }
    return reply.at;
  }
}

let shared: SyncHandleClient | undefined;

/** The page's one storage worker. */
export function syncHandleClient(): SyncHandleClient {
  shared ??= new SyncHandleClient(
    new Worker(new URL("./syncHandleWorker.ts", import.meta.url), {
      type: "module",
    }) as unknown as WorkerPort,
  );
  return shared;
}

export async function syncHandleDownload(
  root: PrivateStorage,
  client: SyncHandleClient,
  spec: DownloadSpec,
): Promise<Download> {
  const entry = stagedName();
  const remove = () =>
    client.ask({ op: "remove", entry }).catch((error: unknown) => {
      console.warn("[share] Could not remove a staged file:", error);
    });
  try {
    await client.ask({ op: "open", entry });
  } catch (error) {
    await remove();
    throw error;
  }
  const writer = blockWriter({
    write: async (bytes) => void (await client.ask({ op: "write", entry, bytes })),
    close: async () => {
      const size = await client.ask({ op: "close", entry });
      if (size !== spec.size) {
        throw new Error(`${spec.name} was stored with ${size} of its ${spec.size} bytes`);
      }
    },
    abort: async () => {},
  });
  return {
    write: (chunk) => writer.write(chunk),
    async close() {
      try {
        await writer.close();
      } catch (error) {
        await remove();
        throw error;
      }
      const file = await (await root.getFileHandle(entry, { create: false })).getFile();
      await offerBlob(file.slice(0, file.size, spec.type), spec.name, () => void remove());
    },
    abort: async () => void (await remove()),
  };
}
