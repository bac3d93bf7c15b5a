// Bytes arrive from the host as Uint8Array; plain number arrays are accepted too.

/** The bytes of an event payload, or null when it holds none. No copy for a Uint8Array. */
export function toBytes(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  return null;
}
