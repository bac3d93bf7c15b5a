import { describe, expect, test } from "vitest";
import type { Progress } from "./control";
import { IncomingFile } from "./incomingFile";
import type { FileInfo } from "./packets";

const record: FileInfo = { relativePath: "f.bin", name: "f.bin", size: 3 * 16384, type: "" };
const chunk = (fill: number, length = 16384) => new Uint8Array(length).fill(fill);

function incoming() {
  const delivered: number[] = [];
  const progress: Progress[] = [];
  const finished: FileInfo[] = [];
  const file = new IncomingFile(
    (data) => delivered.push(data[0]),
    (report) => progress.push(report),
    (info) => finished.push(info),
  );
  return { file, delivered, progress, finished };
}

describe("a file being received", () => {
  test("chunks arriving as 1, 0, 2 are delivered as 0, 1, 2", () => {
    const { file, delivered, progress, finished } = incoming();
    file.setFileInfo(record);
    file.setChunkMap(1, chunk(11));
    expect(delivered).toEqual([]);
    expect(progress).toEqual([{ now: 16384, max: record.size, done: false }]);
    file.setChunkMap(0, chunk(10));
    expect(delivered).toEqual([10, 11]);
    file.setChunkMap(2, chunk(12));
    expect(delivered).toEqual([10, 11, 12]);
    expect(progress.at(-1)).toEqual({ now: record.size, max: record.size, done: true });
    expect(finished).toEqual([record]);
    expect(file.chunkIndex).toBe(2);
  });

  test("chunks that come before the record are held and counted, not reported", () => {
    const { file, delivered, progress } = incoming();
    file.setChunkMap(0, chunk(10));
    expect(file.bytesRecieved).toBe(16384);
    expect(delivered).toEqual([]);
    expect(progress).toEqual([]);
    file.setFileInfo(record);
    file.handleChunkMap();
    expect(delivered).toEqual([10]);
  });

  test("an empty file is done on its one empty chunk", () => {
    const { file, progress, finished } = incoming();
    const empty = { ...record, size: 0 };
    file.setFileInfo(empty);
    expect(file.isFileTransferDone()).toBe(true);
    file.setChunkMap(0, new Uint8Array(0));
    expect(progress).toEqual([{ now: 0, max: 0, done: true }]);
    expect(finished).toEqual([empty]);
  });

  test("a chunk index seen before is dropped, not counted twice", () => {
    const { file, delivered } = incoming();
    file.setFileInfo(record);
    file.setChunkMap(0, chunk(10));
    file.setChunkMap(0, chunk(99));
    file.setChunkMap(2, chunk(12));
    file.setChunkMap(2, chunk(98));
    expect(file.bytesRecieved).toBe(2 * 16384);
    expect(delivered).toEqual([10]);
  });
});
