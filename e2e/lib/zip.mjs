// What a received ZIP holds, read from the disk by Python's zipfile (CRCs checked).
import { execFileSync } from "node:child_process";
import { openSync, readSync, closeSync } from "node:fs";
import { resolve } from "node:path";
import { E2E_DIR } from "./env.mjs";

/** Every file in the archive at `path`: { path, size, sha256, stored }, in archive order. */
export function zipEntries(path) {
  const script = resolve(E2E_DIR, "lib/zipEntries.py");
  return JSON.parse(execFileSync("/usr/bin/python3", [script, path], { encoding: "utf8" }));
}

/** Whether the file at `path` starts as a ZIP does. */
export function isZip(path) {
  const fd = openSync(path, "r");
  try {
    const head = Buffer.alloc(4);
    return readSync(fd, head, 0, 4, 0) === 4 && head.readUInt32LE(0) === 0x04034b50;
  } finally {
    closeSync(fd);
  }
}
