// @vitest-environment node
import { describe, expect, test } from "vitest";
import { ENVELOPE_OVERHEAD, openEnvelope, sealEnvelope } from "./envelope";
import { exportShareKeyText, generateShareKey, importShareKeyText } from "./shareKey";

const bytes = (...values: number[]) => Uint8Array.from(values);

describe("the envelope", () => {
  test("an empty plaintext gives a 28-byte envelope that opens to nothing", async () => {
    const key = await generateShareKey();
    const envelope = await sealEnvelope(key, new Uint8Array(0));
    expect(envelope.byteLength).toBe(28);
    expect(ENVELOPE_OVERHEAD).toBe(28);
    expect((await openEnvelope(key, envelope)).byteLength).toBe(0);
  });

  test("a plaintext comes back unchanged and costs exactly 28 bytes", async () => {
    const key = await generateShareKey();
    const plaintext = crypto.getRandomValues(new Uint8Array(16384 + 9));
    const envelope = await sealEnvelope(key, plaintext);
    expect(envelope.byteLength).toBe(plaintext.byteLength + 28);
    expect(await openEnvelope(key, envelope)).toEqual(plaintext);
  });

  test("sealing the same plaintext twice gives two different envelopes", async () => {
    const key = await generateShareKey();
    const first = await sealEnvelope(key, bytes(1, 2, 3));
    const second = await sealEnvelope(key, bytes(1, 2, 3));
    expect(first.subarray(0, 12)).not.toEqual(second.subarray(0, 12));
    expect(first).not.toEqual(second);
  });

  test.each([
    ["in the IV", 0],
    ["in the ciphertext", 13],
    ["in the tag", -1],
  ])("a flipped byte %s fails to open", async (_where, position) => {
    const key = await generateShareKey();
    const envelope = await sealEnvelope(key, bytes(10, 20, 30, 40));
    envelope[position < 0 ? envelope.length + position : position] ^= 0x01;
    await expect(openEnvelope(key, envelope)).rejects.toThrow();
  });

  test("an envelope shorter than 28 bytes fails to open", async () => {
    const key = await generateShareKey();
    await expect(openEnvelope(key, new Uint8Array(27))).rejects.toThrow(/too short/);
  });

  test("an envelope sealed under another key fails to open", async () => {
    const envelope = await sealEnvelope(await generateShareKey(), bytes(7));
    await expect(openEnvelope(await generateShareKey(), envelope)).rejects.toThrow();
  });
});

describe("the share key's text", () => {
  test("is 43 base64url characters that rebuild the same key", async () => {
    const key = await generateShareKey();
    const text = await exportShareKeyText(key);
    expect(text).toMatch(/^[A-Za-z0-9_-]{43}$/);
    const rebuilt = await importShareKeyText(text);
    expect(await openEnvelope(rebuilt, await sealEnvelope(key, bytes(42)))).toEqual(bytes(42));
  });
});
