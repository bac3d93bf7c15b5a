// Requests to the sync-access-handle worker and its answers.

export type SyncRequest = { id: number; entry: string } & (
  | { op: "open" }
  | { op: "write"; bytes: Uint8Array<ArrayBuffer> }
  | { op: "close" }
  | { op: "remove" }
);

export interface SyncReply {
  id: number;
  /** The file's length after a write or close. */
  at?: number;
  error?: string;
  /** The DOMException's name, e.g. QuotaExceededError. */
  name?: string;
}
