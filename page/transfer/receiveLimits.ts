// What the receiving end accepts from a sender: records with sizes a file can have, chunk
// indices that fit the declared size, and bounded amounts held out of order. A sender that
// breaks one of these is refused; what it sent is never written or held past these bounds.
import type { FileInfo, FileListPiece } from "./packets";

// A conforming sender's data packets carry 16384 bytes each (more on a relay), so a file of
// `size` bytes never has more than ceil(size / 16384) of them, and at least one.
const SMALLEST_FULL_CHUNK = 16384;
// How far ahead of the next expected index a chunk may arrive. Both channels keep order, so
// a conforming sender's chunks never need this; it leaves room, not memory.
export const MAX_CHUNKS_AHEAD = 64;
// Bytes held out of order (or before the file's record) at most: 16 relay packets.
export const MAX_HELD_BYTES = 8 * 1024 * 1024;
// A list in pieces: at most this many pieces of 60000 code units (about 33 MB of text held).
export const MAX_LIST_PIECES = 280;

export const REFUSED_PREFIX = "The sender sent";

/** A sender that broke the rules: the share cannot go on. */
export class SenderRefusedError extends Error {
  constructor(what: string) {
    super(`${REFUSED_PREFIX} ${what}.`);
    this.name = "SenderRefusedError";
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Sizes a file can have here: whole numbers from 0 to 2^53 - 1. */
export function isFileSize(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

/** The record as the sender gave it, or an error when it is not one a file can have. */
export function checkFileInfo(value: unknown): FileInfo | SenderRefusedError {
  if (!isRecord(value)) return new SenderRefusedError("a file record that is not an object");
  const { relativePath, name, size, type } = value;
  if (typeof relativePath !== "string" || typeof name !== "string" || typeof type !== "string") {
    return new SenderRefusedError("a file record without its name, path or type");
  }
  if (!isFileSize(size)) return new SenderRefusedError(`a file with an impossible size (${size})`);
  return { relativePath, name, size, type };
}

/**
 * Where a newFile record says its data starts: 0 without an `offset`, else a whole number of
 * `unit`s that the recipient already holds (`held` bytes).
 */
export function checkFileStart(
  value: unknown,
  unit: number,
  held: number,
): number | SenderRefusedError {
  const offset = isRecord(value) ? value.offset : undefined;
  if (offset === undefined) return 0;
  if (!isFileSize(offset) || offset % unit !== 0 || offset > held) {
    return new SenderRefusedError(`a file starting at ${String(offset)}, which was not asked for`);
  }
  return offset;
}

/** A whole list, each record checked. */
export function checkFileList(value: unknown): FileInfo[] | SenderRefusedError {
  if (!Array.isArray(value)) return new SenderRefusedError("a file list that is not a list");
  const files: FileInfo[] = [];
  for (const item of value) {
    const record = checkFileInfo(item);
    if (record instanceof Error) return record;
    files.push(record);
  }
  return files;
}

/** Indices from 0 to this one may hold a chunk of a file of `size` bytes. */
export function lastChunkIndex(size: number): number {
  return Math.max(1, Math.ceil(size / SMALLEST_FULL_CHUNK)) - 1;
}

/** What a list piece must look like, and how many pieces a list may have. */
export function checkListPiece(value: Record<string, unknown>): FileListPiece | SenderRefusedError {
  const { chunk, index, total } = value;
  if (typeof chunk !== "string" || chunk.length > 60000) {
    return new SenderRefusedError("a file list piece that is not a piece of text");
  }
  if (!Number.isSafeInteger(total) || (total as number) < 1) {
    return new SenderRefusedError("a file list with an impossible number of pieces");
  }
  if ((total as number) > MAX_LIST_PIECES) {
    return new SenderRefusedError(`a file list in more than ${MAX_LIST_PIECES} pieces`);
  }
  if (
    !Number.isSafeInteger(index) ||
    (index as number) < 0 ||
    (index as number) >= (total as number)
  ) {
    return new SenderRefusedError("a file list piece with an impossible index");
  }
  return { chunk, index: index as number, total: total as number };
}
