import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installFakeHost, type FakeHost } from "./fakeHost";
import { chooseFiles, givenFilesOf, onFilesDrag, onFilesGiven, releaseFiles } from "./files";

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
