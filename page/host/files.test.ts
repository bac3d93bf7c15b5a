import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installFakeHost, type FakeHost } from "./testing/fakeHost";
import {
  chooseFiles,
  givenFilesOf,
  onFilesDrag,
  onFilesGiven,
  openedFiles,
  releaseFiles,
} from "./files";

const record = { handle: "f1", relativePath: "album/a.txt", name: "a.txt", size: 3, type: "" };

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  delete window.__skifflyHost;
  vi.restoreAllMocks();
});

describe("the host's file records", () => {
  test("a payload becomes records with exactly the five fields, and the error texts", () => {
    const given = givenFilesOf({
      files: [{ ...record, path: "/home/u/album/a.txt" }],
      errors: ["Cannot read"],
    });
    expect(given).toEqual({ files: [record], errors: ["Cannot read"] });
  });

  test.each([
    ["a line", "1 link not followed", { leftOut: "1 link not followed" }],
    ["an empty line", "", {}],
    ["something other than text", 2, {}],
  ])("what was left out comes along when it is %s", (_, leftOut, expected) => {
    const given = givenFilesOf({ files: [record], errors: [], leftOut });
    expect(given).toEqual({ files: [record], errors: [], ...expected });
  });

  test.each([
    ["no files list", { errors: [] }],
    ["no errors list", { files: [] }],
    ["a record without a handle", { files: [{ ...record, handle: undefined }], errors: [] }],
    ["a size that is text", { files: [{ ...record, size: "3" }], errors: [] }],
    ["an error that is not text", { files: [], errors: [1] }],
    ["nothing", null],
  ])("%s is refused", (_, payload) => {
    expect(() => givenFilesOf(payload)).toThrow("The host's file records are malformed");
  });

  test("choosing asks the host for files or a folder and gives its records", async () => {
    host.respond("files.choose", () => ({ files: [record], errors: [] }));
    await expect(chooseFiles(true)).resolves.toEqual({ files: [record], errors: [] });
    await chooseFiles(false);
    expect(host.callsOf("files.choose")).toEqual([{ folder: true }, { folder: false }]);
  });

  test("the files the app was started with come as records, or null when there are none", async () => {
    host.respond("files.opened", () => ({ files: [record], errors: [], leftOut: "" }));
    await expect(openedFiles()).resolves.toEqual({ files: [record], errors: [] });
    host.respond("files.opened", () => null);
    await expect(openedFiles()).resolves.toBeNull();
    host.respond("files.opened", () => ({ files: "x" }));
    await expect(openedFiles()).rejects.toThrow("The host's file records are malformed");
  });

  test("releasing asks the host to forget the files", async () => {
    host.respond("files.release", () => null);
    await releaseFiles();
    expect(host.callsOf("files.release")).toEqual([{}]);
  });

  test("dropped and chosen files both arrive; malformed payloads do not", async () => {
    const given: unknown[] = [];
    const stop = await onFilesGiven((g) => given.push(g));
    host.emit("files-dropped", { files: [record], errors: [] });
    host.emit("files-chosen", { files: [], errors: ["x"] });
    host.emit("files-dropped", { files: "no" });
    expect(given).toEqual([
      { files: [record], errors: [] },
      { files: [], errors: ["x"] },
    ]);
    stop();
    host.emit("files-dropped", { files: [record], errors: [] });
    expect(given).toHaveLength(2);
  });

  test("a drag's state arrives as booleans", async () => {
    const states: boolean[] = [];
    await onFilesDrag((over) => states.push(over));
    host.emit("files-drag", true);
    host.emit("files-drag", "yes");
    host.emit("files-drag", false);
    expect(states).toEqual([true, false]);
  });
});
