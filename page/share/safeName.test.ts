import { describe, expect, test } from "vitest";
import { MAX_PATH_BYTES, numberedName, safePath, safeSegment } from "./safeName";

describe("a name the sender offers", () => {
  test.each([
    ["notes.txt", "notes.txt"],
    ["..hidden", "..hidden"],
    [".profile", ".profile"],
    ["résumé 2024.pdf", "résumé 2024.pdf"],
    ["日本語.txt", "日本語.txt"],
    ["family 👪.jpg", "family 👪.jpg"],
    ["CONSOLE.txt", "CONSOLE.txt"],
    ["com10", "com10"],
    ["a".repeat(255), "a".repeat(255)],
  ])("%j is kept as it is", (name, saved) => {
    expect(safeSegment(name)).toBe(saved);
  });

  test.each([
    ["a right-to-left override", "invoice\u202Etxt.exe", "invoice_txt.exe"],
    ["a left-to-right mark", "a\u200Eb", "a_b"],
    ["an isolate", "a\u2066b\u2069", "a_b_"],
    ["the Arabic letter mark", "a\u061Cb", "a_b"],
    ["a next-line control", "a\u0085b", "a_b"],
    ["a line separator", "a\u2028b", "a_b"],
    ["a paragraph separator", "a\u2029b", "a_b"],
    ["a NUL", "a\u0000b", "a_b"],
    ["a newline and a tab", "a\nb\tc", "a_b_c"],
    ["DEL", "a\u007Fb", "a_b"],
    ["a byte order mark", "\uFEFFa", "_a"],
    ["a colon", "a:b", "a_b"],
    ["every character Windows forbids", 'a<b>c:d"e|f?g*h\\i', "a_b_c_d_e_f_g_h_i"],
    ["a trailing dot", "report.", "report_"],
    ["trailing dots and spaces", "report . .", "report____"],
    ["only dots", "...", "___"],
    ["a lone high surrogate", "a\uD83Db", "a_b"],
    ["a lone low surrogate", "a\uDC6Ab", "a_b"],
  ])("with %s is saved with _ in its place", (_, name, saved) => {
    expect(safeSegment(name)).toBe(saved);
  });

  test.each([
    ["CON", "_CON"],
    ["con", "_con"],
    ["Prn.txt", "_Prn.txt"],
    ["aux.tar.gz", "_aux.tar.gz"],
    ["NUL", "_NUL"],
    ["COM1", "_COM1"],
    ["com9.log", "_com9.log"],
    ["LPT5", "_LPT5"],
    ["lpt¹.txt", "_lpt¹.txt"],
    ["CON .txt", "_CON .txt"],
    ["CONOUT$", "_CONOUT$"],
    ["nul.", "nul_"],
  ])("the reserved device name %j is saved as %j", (name, saved) => {
    expect(safeSegment(name)).toBe(saved);
  });

  test.each([
    ["empty", ""],
    ["the folder itself", "."],
    ["the folder above", ".."],
    ["256 bytes", "a".repeat(256)],
    ["128 two-byte characters", "é".repeat(128)],
    ["5000 characters", "x".repeat(5000)],
    ["255 bytes that a reserved name pushes over", `CON.${"a".repeat(251)}`],
  ])("%s is refused", (_, name) => {
    const saved = safeSegment(name);
    expect(saved).toBeInstanceOf(Error);
    expect((saved as Error).message).toMatch(/^The sender offered a file with an unusable name/);
  });
});

describe("a relative path the sender offers", () => {
  test.each([
    ["notes.txt", ["notes.txt"]],
    ["photos/2024/a.jpg", ["photos", "2024", "a.jpg"]],
    [".git/hooks/post-checkout", [".git", "hooks", "post-checkout"]],
    ["a\\..\\b", ["a_.._b"]],
    ["album/CON/a:b.", ["album", "_CON", "a_b_"]],
  ])("%j is saved as %j", (path, segments) => {
    expect(safePath(path)).toEqual(segments);
  });

  test.each([
    "../outside.txt",
    "photos/../../x",
    "/etc/passwd",
    "photos//a.jpg",
    "photos/",
    "./a",
    "",
    `album/${"x".repeat(256)}`,
    Array.from({ length: 20 }, () => "d".repeat(200)).join("/"),
  ])("%j is refused: it would leave the folder or cannot be saved", (path) => {
    expect(safePath(path)).toBeInstanceOf(Error);
  });

  test("the longest path is counted in UTF-8 bytes", () => {
    const segment = "é".repeat(100); // 200 bytes
    const parts = Math.floor(MAX_PATH_BYTES / 201);
    const fits = Array.from({ length: parts }, () => segment).join("/");
    expect(safePath(fits)).toHaveLength(parts);
    expect(safePath(`${fits}/${segment}`)).toBeInstanceOf(Error);
  });
});

test.each([
  ["report.pdf", 2, "report (2).pdf"],
  ["archive.tar.gz", 3, "archive.tar (3).gz"],
  ["README", 2, "README (2)"],
  [".profile", 2, ".profile (2)"],
])("the copy of %j numbered %d is %j", (name, n, copy) => {
  expect(numberedName(name, n)).toBe(copy);
});
