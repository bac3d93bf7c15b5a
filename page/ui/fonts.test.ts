import { expect, test } from "vitest";
import { linkWebFonts } from "./fonts";

test("the font service is linked with early connections and swap display", () => {
  const doc = document.implementation.createHTMLDocument("t");
  linkWebFonts(doc, "fonts.example.test");
  const links = [...doc.head.querySelectorAll("link")].map((l) => [
    l.getAttribute("rel"),
    l.getAttribute("href"),
    l.getAttribute("crossorigin"),
  ]);
  expect(links).toEqual([
    ["preconnect", "https://fonts.example.test", null],
    ["preconnect", "https://fonts.example.test", "anonymous"],
    [
      "stylesheet",
      "https://fonts.example.test/css2?family=Inter:wght@400;500;600&family=Instrument+Serif:ital@0;1&display=swap",
      null,
    ],
  ]);
});
