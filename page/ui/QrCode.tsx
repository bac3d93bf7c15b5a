import { darkModulesPath, qrSymbol } from "./qrCode";

const PIXELS = 180;
const LIGHT = "#FFFFFF";
const DARK = "#0D0D0C";

// The link as a 180-pixel QR image; the white frame around it is the container's padding.
export function QrCode({ text }: { text: string }) {
  const { size, path } = drawingOf(text);
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      width={PIXELS}
      height={PIXELS}
      viewBox={`0 0 ${size} ${size}`}
      shape-rendering="crispEdges"
      role="img"
      aria-label="QR code of the share link"
    >
      <rect width={size} height={size} fill={LIGHT} />
      <path d={path} fill={DARK} />
    </svg>
  );
}

// The last link drawn: the panel renders again while its link stays the same.
let last: { text: string; size: number; path: string } | undefined;

function drawingOf(text: string) {
  if (last?.text !== text) {
    const symbol = qrSymbol(text);
    last = { text, size: symbol.size, path: darkModulesPath(symbol) };
  }
  return last;
}
