import { expect, test } from "vitest";
import { SeenIvs } from "./seenIvs";

test("an IV is new once, then seen, across the table's growth", () => {
  const seen = new SeenIvs();
  const ivs = Array.from({ length: 50000 }, () => crypto.getRandomValues(new Uint8Array(12)));
  expect(ivs.every((iv) => seen.add(iv))).toBe(true);
  expect(seen.size).toBe(50000);
  expect(ivs.some((iv) => seen.add(iv.slice()))).toBe(false);
  expect(seen.size).toBe(50000);
});

test("IVs that differ in one bit, or that are all zero, are told apart", () => {
  const seen = new SeenIvs();
  const zero = new Uint8Array(12);
  expect(seen.add(zero)).toBe(true);
  for (let bit = 0; bit < 96; bit++) {
    const iv = new Uint8Array(12);
    iv[bit >> 3] = 1 << (bit & 7);
    expect(seen.add(iv)).toBe(true);
  }
  expect(seen.add(new Uint8Array(12))).toBe(false);
  expect(seen.size).toBe(97);
});

test("an IV inside a larger buffer is read at its own offset", () => {
  const seen = new SeenIvs();
  const envelope = crypto.getRandomValues(new Uint8Array(40));
  expect(seen.add(envelope.subarray(3, 15))).toBe(true);
  expect(seen.add(envelope.slice(3, 15))).toBe(false);
  expect(() => seen.add(envelope.subarray(0, 11))).toThrow(/12 bytes/);
});
