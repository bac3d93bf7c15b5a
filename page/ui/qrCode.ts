import { correction, generate, mode } from "lean-qr";

// The dark modules of the link's QR symbol: byte mode, level L, smallest version.
export interface QrSymbol {
  size: number;
  isDark(row: number, col: number): boolean;
}

export function qrSymbol(text: string): QrSymbol {
  const code = generate(mode.bytes(new TextEncoder().encode(text)), {
    minCorrectionLevel: correction.L,
    maxCorrectionLevel: correction.L,
  });
  return { size: code.size, isDark: (row, col) => code.get(col, row) };
}

// One SVG path for all dark modules: each horizontal run of dark modules is one rectangle.
export function darkModulesPath(symbol: QrSymbol): string {
  const parts: string[] = [];
  for (let row = 0; row < symbol.size; row++) {
    let col = 0;
    while (col < symbol.size) {
      if (!symbol.isDark(row, col)) {
        col++;
        continue;
      }
      const start = col;
      while (col < symbol.size && symbol.isDark(row, col)) col++;
      parts.push(`M${start} ${row}h${col - start}v1h-${col - start}z`);
    }
  }
  return parts.join("");
}
