// The share's own folder inside the picked one, against a folder held in memory that
// behaves as the browser's folder handles do (named errors, writes that land on close).
import { describe, expect, test } from "vitest";
import type { FileInfo } from "../transfer/packets";
import { LOOSE_FILES_FOLDER, shareLayout } from "./shareFolder";
import { folderSink } from "./sinks";

class MemoryFile {
  constructor(public content = "") {}
}

function named(name: string): Error {
  const error = new Error(name);
  error.name = name;
  return error;
}

class MemoryFolder {
  readonly entries = new Map<string, MemoryFolder | MemoryFile>();

  async getDirectoryHandle(name: string, { create }: { create: boolean }): Promise<MemoryFolder> {
    const entry = this.entries.get(name);
    if (entry instanceof MemoryFolder) return entry;
    if (entry) throw named("TypeMismatchError");
    if (!create) throw named("NotFoundError");
    const folder = new MemoryFolder();
    this.entries.set(name, folder);
    return folder;
  }

  async getFileHandle(name: string, { create }: { create: boolean }) {
    let entry = this.entries.get(name);
    if (entry instanceof MemoryFolder) throw named("TypeMismatchError");
    if (!entry) {
      if (!create) throw named("NotFoundError");
      entry = new MemoryFile();
      this.entries.set(name, entry);
    }
    const file = entry;
    return {
      async createWritable() {
        let pending = "";
        return {
          write: async (data: BufferSource) => {
            pending += new TextDecoder().decode(data);
          },
          close: async () => void (file.content = pending),
          abort: async () => {},
        };
      },
    };
  }

  async removeEntry(name: string) {
    if (!this.entries.delete(name)) throw named("NotFoundError");
  }

  /** Every file below, as path → content. */
  tree(prefix = ""): Record<string, string> {
    const out: Record<string, string> = {};
    for (const [name, entry] of this.entries) {
      if (entry instanceof MemoryFolder) Object.assign(out, entry.tree(`${prefix}${name}/`));
      else out[prefix + name] = entry.content;
    }
    return out;
  }
}

const file = (relativePath: string, size = 2): FileInfo => ({
  relativePath,
  name: relativePath.split("/").at(-1)!,
  size,
  type: "",
});

async function save(picked: MemoryFolder, files: FileInfo[], contents: string[]) {
  const layout = shareLayout(files);
  if (layout instanceof Error) throw layout;
  const sink = folderSink(picked as never, files, layout.folder, layout.places);
  for (const [index, record] of files.entries()) {
    const writer = await sink.open(record);
    await writer.write(new TextEncoder().encode(contents[index]));
    await writer.close();
  }
}

describe("a share saved into a picked folder", () => {
  test("a shared folder lands under its own name, keeping its paths", async () => {
    const picked = new MemoryFolder();
    await save(picked, [file("album/a.txt"), file("album/2024/b.txt")], ["aa", "bb"]);
    expect(picked.tree()).toEqual({ "album/a.txt": "aa", "album/2024/b.txt": "bb" });
  });

  test("when the picked folder has one of that name, the share gets a new one", async () => {
    const picked = new MemoryFolder();
    (await picked.getDirectoryHandle("album", { create: true })).entries.set(
      "a.txt",
      new MemoryFile("mine"),
    );
    await picked.getFileHandle("album (2)", { create: true });
    await save(picked, [file("album/a.txt")], ["theirs"]);
    expect(picked.tree()).toEqual({
      "album/a.txt": "mine",
      "album (2)": "",
      "album (3)/a.txt": "theirs",
    });
  });

  test("loose files, or files from several folders, land in their own folder", async () => {
    const picked = new MemoryFolder();
    picked.entries.set("notes.txt", new MemoryFile("mine"));
    await save(picked, [file("notes.txt"), file("x/y.txt")], ["n1", "y1"]);
    await save(picked, [file("notes.txt")], ["n2"]);
    expect(picked.tree()).toEqual({
      "notes.txt": "mine",
      [`${LOOSE_FILES_FOLDER}/notes.txt`]: "n1",
      [`${LOOSE_FILES_FOLDER}/x/y.txt`]: "y1",
      [`${LOOSE_FILES_FOLDER} (2)/notes.txt`]: "n2",
    });
  });

  test("a sender cannot plant files among the picked folder's own", async () => {
    const picked = new MemoryFolder();
    const hooks = await (
      await picked.getDirectoryHandle(".git", { create: true })
    ).getDirectoryHandle("hooks", { create: true });
    hooks.entries.set("post-checkout", new MemoryFile("original"));
    await save(
      picked,
      [file(".git/hooks/post-checkout"), file(".ssh/authorized_keys")],
      ["evil", "key"],
    );
    expect(picked.tree()).toEqual({
      ".git/hooks/post-checkout": "original",
      [`${LOOSE_FILES_FOLDER}/.git/hooks/post-checkout`]: "evil",
      [`${LOOSE_FILES_FOLDER}/.ssh/authorized_keys`]: "key",
    });
  });

  test("two files that come out under one name are both kept", async () => {
    const picked = new MemoryFolder();
    await save(picked, [file("d/a:b.txt"), file("d/a_b.txt"), file("d/a_b.txt")], ["1", "2", "3"]);
    expect(picked.tree()).toEqual({
      "d/a_b.txt": "1",
      "d/a_b (2).txt": "2",
      "d/a_b (3).txt": "3",
    });
  });

  test("names are saved made safe", async () => {
    const picked = new MemoryFolder();
    await save(picked, [file("CON/evil\u202Etxt.exe"), file("CON/a.")], ["1", "2"]);
    expect(picked.tree()).toEqual({ "_CON/evil_txt.exe": "1", "_CON/a_": "2" });
  });

  test("a file that did not arrive whole is removed, not left empty", async () => {
    const picked = new MemoryFolder();
    const files = [file("album/a.txt"), file("album/b.txt")];
    const layout = shareLayout(files) as Exclude<ReturnType<typeof shareLayout>, Error>;
    const sink = folderSink(picked as never, files, layout.folder, layout.places);
    const first = await sink.open(files[0]);
    await first.write(new TextEncoder().encode("aa"));
    await first.close();
    const second = await sink.open(files[1]);
    await second.write(new TextEncoder().encode("b"));
    await second.abort();
    expect(picked.tree()).toEqual({ "album/a.txt": "aa" });
  });

  test("a list with a name that cannot be saved has no layout", () => {
    const layout = shareLayout([file("album/a.txt"), file("album/../../x")]);
    expect(layout).toBeInstanceOf(Error);
    expect((layout as Error).message).toMatch(/unusable name/);
  });
});
