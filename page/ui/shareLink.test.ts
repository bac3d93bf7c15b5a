import { describe, expect, test } from "vitest";
import { linkWithoutScheme, mailtoUrl } from "./shareLink";

const LINK = "https://skiffly.app/quick#abcDEF-_0123456789abcdefghijklmnopqrstuvwxy,0a1b2c3d,R";

describe("share link", () => {
  test.each([
    [LINK, "skiffly.app/quick#abcDEF-_0123456789abcdefghijklmnopqrstuvwxy,0a1b2c3d,R"],
    ["http://127.0.0.1:8787/quick#k,id,R", "127.0.0.1:8787/quick#k,id,R"],
  ])("the shown link starts with the host", (link, shown) => {
    expect(linkWithoutScheme(link)).toBe(shown);
  });

  test("the e-mail draft names no addressee and carries the whole link", () => {
    const url = mailtoUrl(LINK);
    expect(url.startsWith("mailto:?subject=")).toBe(true);
    const params = new URLSearchParams(url.slice("mailto:?".length));
    expect(params.get("subject")).toBe("File shared with you");
    expect(params.get("body")).toBe(`Download your file here: ${LINK}`);
    expect(url).toBe(
      "mailto:?subject=File%20shared%20with%20you&body=Download%20your%20file%20here%3A%20" +
        encodeURIComponent(LINK),
    );
  });
});
