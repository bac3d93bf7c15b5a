import { afterEach, describe, expect, test, vi } from "vitest";
import { stagedName, sweepStaged, visitOf, type PrivateStorage } from "./staging";

/** Private storage holding `names`, each last modified at `modified`. */
function storageWith(names: string[], modified = Date.now()) {
  const entries = new Set(names);
  const storage: PrivateStorage = {
    getFileHandle: async (name) => ({
      getFile: async () => new File([], name, { lastModified: modified }),
    }),
    removeEntry: async (name) => void entries.delete(name),
    keys: async function* () {
      yield* [...entries];
    },
  };
  return { storage, entries };
}

const earlier = (visit: string) => `receiving-${visit}-${crypto.randomUUID()}`;
const GONE = "00000000-0000-4000-8000-000000000001";
const OPEN = "00000000-0000-4000-8000-000000000002";

afterEach(() => vi.unstubAllGlobals());

describe("staged files left behind", () => {
  test("of a visit that is gone are removed; this visit's, an open one's and others stay", async () => {
    const held = [{ name: `skiffly-staging-${OPEN}` }, { name: "someone-else" }];
    vi.stubGlobal("navigator", {
      locks: { request: () => new Promise(() => {}), query: async () => ({ held }) },
    });
    const mine = stagedName();
    const gone = [earlier(GONE), earlier(GONE)];
    const open = earlier(OPEN);
    const { storage, entries } = storageWith([mine, ...gone, open, "notes.txt"]);
    expect((await sweepStaged(storage)).sort()).toEqual([...gone].sort());
    expect([...entries].sort()).toEqual([mine, open, "notes.txt"].sort());
  });

  test("without locks are removed once a day old, and not before", async () => {
    vi.stubGlobal("navigator", {});
    const now = Date.now();
    const day = 24 * 60 * 60 * 1000;
    const old = storageWith([earlier(GONE)], now - day - 1);
    expect(await sweepStaged(old.storage, now)).toHaveLength(1);
    const fresh = storageWith([earlier(GONE)], now - day + 60000);
    expect(await sweepStaged(fresh.storage, now)).toEqual([]);
  });

  test.each([
    [`receiving-${GONE}-${OPEN}`, GONE],
    ["receiving-short", undefined],
    [`other-${GONE}-${OPEN}`, undefined],
  ])("the visit of %s is %s", (entry, visit) => {
    expect(visitOf(entry)).toBe(visit);
  });
});
