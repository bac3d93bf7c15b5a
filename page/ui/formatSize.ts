const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

// Human-readable byte count: "0 B", "1.3 KB", "10 KB", "2048 TB"; "" for no value.
export function formatSize(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || Number.isNaN(bytes)) return "";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const text = value >= 10 || unit === 0 ? String(Math.round(value)) : roundOneDecimal(value);
  return `${text} ${UNITS[unit]}`;
}

// Math.round rounds exact halves up; toFixed would round binary-inexact halves down.
function roundOneDecimal(value: number): string {
  return (Math.round(value * 10) / 10).toFixed(1);
}
