// Decimal units, as the desktop's file manager counts: 1 kB is 1000 bytes.
const UNITS = ["B", "kB", "MB", "GB", "TB"] as const;
const STEP = 1000;

// Human-readable byte count: "0 B", "1.3 kB", "10 kB", "2048 TB"; "" for no value.
export function formatSize(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || Number.isNaN(bytes)) return "";
  let value = bytes;
  let unit = 0;
  while (value >= STEP && unit < UNITS.length - 1) {
    value /= STEP;
    unit++;
  }
  const text = value >= 10 || unit === 0 ? String(Math.round(value)) : roundOneDecimal(value);
  return `${text} ${UNITS[unit]}`;
}

// Math.round rounds exact halves up; toFixed would round binary-inexact halves down.
function roundOneDecimal(value: number): string {
  return (Math.round(value * 10) / 10).toFixed(1);
}
