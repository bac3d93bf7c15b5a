// Byte helpers shared by the transfer's formats.

// Byte arrays that Web Crypto and channels accept (backed by a plain ArrayBuffer).
export type Bytes = Uint8Array<ArrayBuffer>;

const encoder = new TextEncoder();
// Malformed sequences decode to U+FFFD rather than failing the message.
const decoder = new TextDecoder("utf-8");

export function utf8(text: string): Bytes {
  return encoder.encode(text) as Bytes;
}

export function fromUtf8(bytes: Uint8Array): string {
  return decoder.decode(bytes);
}

// A channel message's payload as bytes: data channels deliver ArrayBuffers, the relay
// byte arrays, and a host may hand over plain arrays of numbers.
export function messageBytes(data: unknown): Bytes {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) {
    const view = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    return view.buffer instanceof ArrayBuffer ? (view as Bytes) : new Uint8Array(view);
  }
  if (Array.isArray(data)) return Uint8Array.from(data as number[]);
  throw new Error("Unsupported channel message");
}
