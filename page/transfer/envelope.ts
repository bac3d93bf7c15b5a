// The AES-GCM envelope around every channel message: a fresh 12-byte IV, then the
// ciphertext with its 16-byte tag. No additional data; nothing else frames it.
import type { Bytes } from "./bytes";

export const IV_LENGTH = 12;
export const TAG_LENGTH = 16;
export const ENVELOPE_OVERHEAD = IV_LENGTH + TAG_LENGTH;

export async function sealEnvelope(key: CryptoKey, plaintext: Bytes): Promise<Bytes> {
  const iv = crypto.getRandomValues(new Uint8Array(IV_LENGTH));
  const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, plaintext);
  const envelope = new Uint8Array(IV_LENGTH + sealed.byteLength);
  envelope.set(iv, 0);
  envelope.set(new Uint8Array(sealed), IV_LENGTH);
  return envelope;
}

// Fails when the envelope is too short to hold an IV and a tag, or its tag does not verify.
export async function openEnvelope(key: CryptoKey, envelope: Bytes): Promise<Bytes> {
  if (envelope.byteLength < ENVELOPE_OVERHEAD) {
    throw new Error(`Envelope too short: ${envelope.byteLength} bytes`);
  }
  const iv = envelope.subarray(0, IV_LENGTH);
  const plaintext = await crypto.subtle.decrypt(
    { name: "AES-GCM", iv },
    key,
    envelope.subarray(IV_LENGTH),
  );
  return new Uint8Array(plaintext);
}
