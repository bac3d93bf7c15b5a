// Overall progress of a share: bytes the recipient has received over all files.
export interface Progress {
  current: number;
  total: number;
  fileIndex: number;
}

export const NO_PROGRESS: Progress = { current: 0, total: 0, fileIndex: 0 };

// Whole percent, halves up; 0 while nothing is known or every file is empty.
export function percentage({ current, total }: Progress): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.round((current / total) * 100)));
}

// The recipient takes the files in list order, so every file before the one being
// sent counts as fully received.
export function progressOfReport(
  sizes: readonly number[],
  finished: number,
  now: number,
): Progress {
  let before = 0;
  for (let i = 0; i < finished && i < sizes.length; i++) before += sizes[i];
  return { current: before + now, total: sumOf(sizes), fileIndex: finished };
}

function sumOf(sizes: readonly number[]): number {
  return sizes.reduce((sum, size) => sum + size, 0);
}

// "1 file", "3 files".
export function fileCount(count: number): string {
  return `${count} file${count > 1 ? "s" : ""}`;
}
