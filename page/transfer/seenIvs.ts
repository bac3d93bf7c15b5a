// The 12-byte IVs of every message a transfer has opened, so that a message seen before (a
// relay replaying a sealed chunk of one file inside another) is noticed. An open-addressing
// table of three 32-bit words and a mark per IV, kept between 3/8 and 3/4 full: 17 to 35
// bytes an IV, where a Set of strings takes 52 (measured) and stops at 2^24 entries. A share
// of 2^20 data-channel chunks (16 GiB) costs 26 MiB.
import { IV_LENGTH } from "./envelope";
import { SenderRefusedError } from "./receiveLimits";

const WORDS = IV_LENGTH / 4;
const FIRST_CAPACITY = 1 << 12;
// A share may carry this many messages: 192 GiB on a data channel, 6 TiB on the relay; the
// table is then 2^24 slots (208 MiB), which is where it stops growing.
export const MAX_MESSAGES = 3 * (1 << 22);

export class SeenIvs {
  private slots = new Uint32Array(FIRST_CAPACITY * WORDS);
  private used = new Uint8Array(FIRST_CAPACITY);
  private count = 0;
  // Random per transfer, so that a sender cannot choose IVs that crowd one part of the table.
  private readonly seed = crypto.getRandomValues(new Uint32Array(WORDS));

  get size(): number {
    return this.count;
  }

  /** Records the IV; false when it was recorded before. Throws past MAX_MESSAGES. */
  add(iv: Uint8Array): boolean {
    if (iv.byteLength !== IV_LENGTH) throw new Error(`An IV is ${IV_LENGTH} bytes`);
    const view = new DataView(iv.buffer, iv.byteOffset, IV_LENGTH);
    const a = view.getUint32(0);
    const b = view.getUint32(4);
    const c = view.getUint32(8);
    if (this.find(a, b, c) >= 0) return false;
    if (this.count >= MAX_MESSAGES) {
      throw new SenderRefusedError("more messages than a share holds");
    }
    if ((this.count + 1) * 4 > this.used.length * 3) this.grow();
    this.place(a, b, c);
    this.count += 1;
    return true;
  }

  // Each word mixed in with the finaliser of a well-known 32-bit hash, after a random seed.
  private hash(a: number, b: number, c: number): number {
    let h = this.seed[0];
    for (const word of [a ^ this.seed[1], b ^ this.seed[2], c]) {
      h = Math.imul(h ^ word, 0x85ebca6b);
      h ^= h >>> 13;
      h = Math.imul(h, 0xc2b2ae35);
      h ^= h >>> 16;
    }
    return h >>> 0;
  }

  private find(a: number, b: number, c: number): number {
    const mask = this.used.length - 1;
    const s = this.slots;
    for (let slot = this.hash(a, b, c) & mask; this.used[slot]; slot = (slot + 1) & mask) {
      const at = slot * WORDS;
      if (s[at] === a && s[at + 1] === b && s[at + 2] === c) return slot;
    }
    return -1;
  }

  private place(a: number, b: number, c: number): void {
    const mask = this.used.length - 1;
    let slot = this.hash(a, b, c) & mask;
    while (this.used[slot]) slot = (slot + 1) & mask;
    this.used[slot] = 1;
    const at = slot * WORDS;
    this.slots[at] = a;
    this.slots[at + 1] = b;
    this.slots[at + 2] = c;
  }

  private grow(): void {
    const { slots, used } = this;
    this.slots = new Uint32Array(slots.length * 2);
    this.used = new Uint8Array(used.length * 2);
    for (let slot = 0; slot < used.length; slot++) {
      const at = slot * WORDS;
      if (used[slot]) this.place(slots[at], slots[at + 1], slots[at + 2]);
    }
  }
}
