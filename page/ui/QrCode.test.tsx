import jsQR from "jsqr";
import { render } from "preact";
import { afterEach, describe, expect, test } from "vitest";
import { QrCode } from "./QrCode";

// Byte-mode capacity at error-correction level L, versions 1 to 40.
const BYTE_CAPACITY_L = [
  17, 32, 53, 78, 106, 134, 154, 192, 230, 271, 321, 367, 425, 458, 520, 586, 644, 718, 792, 858,
  929, 1003, 1091, 1171, 1273, 1367, 1465, 1528, 1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431,
  2563, 2699, 2809, 2953,
];

function smallestVersion(text: string): number {
  const bytes = new TextEncoder().encode(text).length;
  return BYTE_CAPACITY_L.findIndex((capacity) => capacity >= bytes) + 1;
}

interface Drawn {
  svg: SVGSVGElement;
  size: number;
  dark: boolean[][];
}

// Reads the module grid back out of the drawn SVG: its view box and the rectangles of its path.
function drawnModules(text: string): Drawn {
  const host = document.createElement("div");
  render(<QrCode text={text} />, host);
  const svg = host.querySelector("svg")!;
  const size = Number(svg.getAttribute("viewBox")!.split(" ")[2]);
  const dark = Array.from({ length: size }, () => new Array<boolean>(size).fill(false));
  const d = svg.querySelector("path")!.getAttribute("d")!;
  for (const [, x, y, w] of d.matchAll(/M(\d+) (\d+)h(\d+)v1h-\3z/g)) {
    for (let col = Number(x); col < Number(x) + Number(w); col++) dark[Number(y)][col] = true;
  }
  expect(d.replace(/M(\d+) (\d+)h(\d+)v1h-\3z/g, "")).toBe("");
  render(null, host);
  return { svg, size, dark };
}

// Paints the grid at 4 pixels per module with a 4-module light margin, and decodes it.
function decode({ size, dark }: Drawn) {
  const scale = 4;
  const margin = 4;
  const side = (size + 2 * margin) * scale;
  const rgba = new Uint8ClampedArray(side * side * 4).fill(255);
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const row = Math.floor(y / scale) - margin;
      const col = Math.floor(x / scale) - margin;
      if (row >= 0 && row < size && col >= 0 && col < size && dark[row][col]) {
        rgba.fill(0, (y * side + x) * 4, (y * side + x) * 4 + 3);
      }
    }
  }
  return jsQR(rgba, side, side, { inversionAttempts: "dontInvert" });
}

const SHARE_LINK =
  "https://skiffly.app/quick#q1W2e3R4t5Y6u7I8o9P0a-S_dFgHjKlZxCvBnMqWeRt,0a1b2c3d,R";

describe("share link QR code", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  test.each([
    ["a share link", SHARE_LINK],
    [
      "a local share link",
      "http://127.0.0.1:8787/quick#q1W2e3R4t5Y6u7I8o9P0a-S_dFgHjKlZxCvBnMqWeRt,ffffffff,R",
    ],
    ["17 bytes, the most version 1 holds", "HTTPS://A.B/QUICK"],
    ["18 bytes, one more than version 1 holds", "HTTPS://A.B/QUICKS"],
    ["78 bytes, the most version 4 holds", SHARE_LINK.slice(0, 78)],
  ])("%s reads back as the whole link, in byte mode, at the smallest version", (_, link) => {
    const drawn = drawnModules(link);
    const version = smallestVersion(link);
    expect(drawn.size).toBe(17 + 4 * version);
    const read = decode(drawn);
    expect(read).not.toBeNull();
    expect(read!.data).toBe(link);
    expect(read!.version).toBe(version);
    expect(read!.chunks.map((chunk) => chunk.type)).toEqual(["byte"]);
  });

  test.each([2, 6, 7, 9, 10, 14, 21, 27, 33, 40])(
    "a text that fills version %i reads back at that version",
    (version) => {
      const capacity = BYTE_CAPACITY_L[version - 1];
      const text = SHARE_LINK.repeat(Math.ceil(capacity / SHARE_LINK.length)).slice(0, capacity);
      const drawn = drawnModules(text);
      expect(drawn.size).toBe(17 + 4 * version);
      const read = decode(drawn);
      expect(read).not.toBeNull();
      expect(read!.data).toBe(text);
      expect(read!.version).toBe(version);
      expect(read!.chunks.map((chunk) => chunk.type)).toEqual(["byte"]);
    },
  );

  test("a full 80-byte share link needs version 5", () => {
    expect(new TextEncoder().encode(SHARE_LINK).length).toBe(80);
    expect(drawnModules(SHARE_LINK).size).toBe(17 + 4 * 5);
  });

  test("the format information beside the top-left finder says error-correction level L", () => {
    // The 80-byte link fits version 5 at level M too, so an encoder that raises the level
    // whenever there is room would mark it M.
    const { dark } = drawnModules(SHARE_LINK);
    const cells = [0, 1, 2, 3, 4, 5, 7, 8].map((col) => dark[8][col]);
    cells.push(...[7, 5, 4, 3, 2, 1, 0].map((row) => dark[row][8]));
    const bits = cells.reduce((word, isDark) => (word << 1) | (isDark ? 1 : 0), 0) ^ 0x5412;
    expect(bits >> 13).toBe(0b01);
  });

  test("the image is 180 by 180 pixels, white and near-black, without a quiet zone", () => {
    const { svg, size, dark } = drawnModules(SHARE_LINK);
    expect(svg.getAttribute("width")).toBe("180");
    expect(svg.getAttribute("height")).toBe("180");
    expect(svg.getAttribute("viewBox")).toBe(`0 0 ${size} ${size}`);
    expect(svg.querySelector("rect")!.getAttribute("fill")).toBe("#FFFFFF");
    expect(svg.querySelector("path")!.getAttribute("fill")).toBe("#0D0D0C");
    // The finder patterns sit in the corners of the drawing itself.
    expect(dark[0][0] && dark[0][size - 1] && dark[size - 1][0]).toBe(true);
    expect(dark[0].slice(0, 7).every(Boolean)).toBe(true);
  });
});
