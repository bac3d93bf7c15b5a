// Bytes cross the message channel as base64 text (it carries no typed arrays): a value's byte
// arrays become { __bytes: base64 } on the way to the host and are turned back on the way in.

// The engine's own base64 codec (not yet in TypeScript's library).
interface Base64Bytes {
  toBase64(): string;
}
interface Base64Codec {
  fromBase64(text: string): Uint8Array;
}

/** The bytes of a value that holds bytes, without a copy; null otherwise. */
export function bytesOf(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) {
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  return null;
}

export function pack(value: unknown): unknown {
  const bytes = bytesOf(value);
  if (bytes) return { __bytes: (bytes as unknown as Base64Bytes).toBase64() };
  if (Array.isArray(value)) return value.map(pack);
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) out[key] = pack(item);
    return out;
  }
  return value;
}

export function unpack(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(unpack);
  if (value !== null && typeof value === "object") {
    const entries = Object.entries(value);
    if (entries.length === 1 && entries[0][0] === "__bytes" && typeof entries[0][1] === "string") {
      return (Uint8Array as unknown as Base64Codec).fromBase64(entries[0][1]);
    }
    const out: Record<string, unknown> = {};
    for (const [key, item] of entries) out[key] = unpack(item);
    return out;
  }
  return value;
}
