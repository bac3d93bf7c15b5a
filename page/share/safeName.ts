// Names that a sender offers, made safe to save on any recipient's system. Characters that
// some system forbids or that disguise a name (controls, bidirectional overrides, line
// separators, Windows' <>:"|?*\) become "_", as do trailing dots and spaces (Windows drops
// them) and a reserved device name gets a leading "_"; such a file can still be saved under a
// recognisable name. A name that cannot be saved meaningfully is refused: an empty, "." or
// ".." segment (it would leave the folder), or one too long for a file system.

// Longest segment (most file systems: 255 bytes) and longest relative path, in UTF-8 bytes;
// the path leaves room for the picked folder's own path under Linux's 4096.
export const MAX_SEGMENT_BYTES = 255;
export const MAX_PATH_BYTES = 3072;

// C0 and C1 controls (U+0085 among them), DEL, the bidirectional marks, embeddings, overrides
// and isolates, the line and paragraph separators, the BOM and lone surrogates.
const UNSAFE =
  // eslint-disable-next-line no-control-regex -- matching control characters is the point
  /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069\ufeff<>:"|?*\\]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
const TRAILING = /[. ]+$/;
// Reserved with or without an extension, in any case; Windows also reserves the superscript
// digits after COM and LPT, and the console's own names.
const DEVICE =
  /^(con|prn|aux|nul|conin\$|conout\$|com[1-9\u00b9\u00b2\u00b3]|lpt[1-9\u00b9\u00b2\u00b3])( *\.|$)/i;

const encoder = new TextEncoder();

function utf8Length(text: string): number {
  return encoder.encode(text).byteLength;
}

function unusable(path: string, why: string): Error {
  return new Error(
    `The sender offered a file with an unusable name (${why}): ${JSON.stringify(path)}`,
  );
}

// The segment made safe, or why it cannot be.
function neutralise(segment: string): { safe: string } | { why: string } {
  if (segment === "" || segment === "." || segment === "..") {
    return { why: "an empty, . or .. part" };
  }
  let safe = segment.replace(UNSAFE, "_");
  safe = safe.replace(TRAILING, (run) => "_".repeat(run.length));
  if (DEVICE.test(safe)) safe = `_${safe}`;
  if (utf8Length(safe) > MAX_SEGMENT_BYTES)
    return { why: `longer than ${MAX_SEGMENT_BYTES} bytes` };
  return { safe };
}

/** One path segment made safe; an error when it cannot be saved as a name. */
export function safeSegment(segment: string): string | Error {
  const outcome = neutralise(segment);
  return "safe" in outcome ? outcome.safe : unusable(segment, outcome.why);
}

/** A relative path's segments, each made safe; an error when any cannot be saved. */
export function safePath(relativePath: string): string[] | Error {
  if (utf8Length(relativePath) > MAX_PATH_BYTES) {
    return unusable(relativePath.slice(0, 80), `a path longer than ${MAX_PATH_BYTES} bytes`);
  }
  const segments: string[] = [];
  for (const segment of relativePath.split("/")) {
    const outcome = neutralise(segment);
    if ("why" in outcome) return unusable(relativePath, outcome.why);
    segments.push(outcome.safe);
  }
  return segments;
}

/** The name of the n-th copy: "report (2).pdf", "album (3)". */
export function numberedName(name: string, n: number): string {
  const dot = name.lastIndexOf(".");
  // A leading dot starts a hidden name, not an extension.
  if (dot <= 0) return `${name} (${n})`;
  return `${name.slice(0, dot)} (${n})${name.slice(dot)}`;
}
