// What the two ends of a share checked against a running server hand each other through a
// folder: the link, the offered files' digests, and the server's address.
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export interface OfferedDigest {
  name: string;
  size: number;
  sha256: string;
}

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (scripts/check-server-package sets it)`);
  return value;
}

/** The server's WebSocket address, e.g. ws://127.0.0.1:8787. */
export const serverUrl = (): string => required("SKIFFLY_CHECK_SERVER");
const dir = (): string => required("SKIFFLY_CHECK_DIR");

export function sha256(bytes: Uint8Array): string {
  return createHash("sha256").update(bytes).digest("hex");
}

export function writeOffer(link: string, files: OfferedDigest[]): void {
  writeFileSync(join(dir(), "files.json"), JSON.stringify(files));
  // The link last: the receiving end starts when it appears.
  writeFileSync(join(dir(), "link"), link);
}

export function readOffer(): { link: string; files: OfferedDigest[] } | undefined {
  const linkFile = join(dir(), "link");
  if (!existsSync(linkFile)) return undefined;
  return {
    link: readFileSync(linkFile, "utf8"),
    files: JSON.parse(readFileSync(join(dir(), "files.json"), "utf8")) as OfferedDigest[],
  };
}

/** The sender saw every file reported done: the receiving end may leave. */
export function markSent(): void {
  writeFileSync(join(dir(), "sent"), "");
}

export function sentMarked(): boolean {
  return existsSync(join(dir(), "sent"));
}
