import { describe, expect, test } from "vitest";
import { LINK_INCOMPLETE, parseShareFragment, relayForced } from "./link";

const KEY = "q3ZxN0bS8-1_kLmP2rT5vW7yA9cE4gI6jO0uH3fD2sQ";

describe("the share link's fragment", () => {
  test("holds the key text and the sender's session id", () => {
    expect(parseShareFragment(`#${KEY},0a1b2c3d,R`)).toEqual({
      keyText: KEY,
      sessionId: "0a1b2c3d",
    });
  });

  test.each([
    ["no fragment", ""],
    ["a lone mark", "#"],
    ["two fields", `#${KEY},0a1b2c3d`],
    ["four fields", `#${KEY},0a1b2c3d,R,x`],
    ["a short key", `#${KEY.slice(1)},0a1b2c3d,R`],
    ["a key outside base64url", `#${KEY.slice(1)}+,0a1b2c3d,R`],
    ["an upper-case id", `#${KEY},0A1B2C3D,R`],
    ["a seven-digit id", `#${KEY},0a1b2c3,R`],
    ["another third field", `#${KEY},0a1b2c3d,D`],
  ])("with %s is refused as incomplete", (_, hash) => {
    const parsed = parseShareFragment(hash);
    expect(parsed).toBeInstanceOf(Error);
    expect((parsed as Error).message).toBe(LINK_INCOMPLETE);
  });
});

test.each([
  ["?relay=1", true],
  ["?relay=true", true],
  ["?x=2&relay=1", true],
  ["", false],
  ["?relay=0", false],
  ["?relay", false],
])("the address %j forces the relay: %s", (search, forced) => {
  expect(relayForced(search)).toBe(forced);
});
