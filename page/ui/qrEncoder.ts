// A QR code encoder (ISO/IEC 18004) for what the share window needs and no more: one byte-mode
// segment, error-correction level L, the smallest version that holds the bytes, the mask with
// the lowest penalty.

// Level L, versions 1 to 40: error-correction codewords per block, and blocks.
const ECC_PER_BLOCK = [
  7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28, 28, 28, 30, 30, 26,
  28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30,
];
const BLOCKS = [
  1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8, 8, 9, 9, 10, 12, 12, 12, 13, 14, 15,
  16, 17, 18, 19, 19, 20, 21, 22, 24, 25,
];

const MASKS: ((x: number, y: number) => boolean)[] = [
  (x, y) => (x + y) % 2 === 0,
  (_, y) => y % 2 === 0,
  (x) => x % 3 === 0,
  (x, y) => (x + y) % 3 === 0,
  (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
  (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
  (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
];

export interface QrMatrix {
  size: number;
  // Row by row, 1 for a dark module.
  modules: Uint8Array;
}

// Modules left for data after the function patterns, in bits.
function rawDataModules(version: number): number {
  let modules = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const align = Math.floor(version / 7) + 2;
    modules -= (25 * align - 10) * align - 55;
    if (version >= 7) modules -= 36;
  }
  return modules;
}

export function dataCodewords(version: number): number {
  return Math.floor(rawDataModules(version) / 8) - ECC_PER_BLOCK[version - 1] * BLOCKS[version - 1];
}

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1.
function gfMultiply(x: number, y: number): number {
  let z = 0;
  for (let i = 7; i >= 0; i--) {
    z = (z << 1) ^ ((z >>> 7) * 0x11d);
    z ^= ((y >>> i) & 1) * x;
  }
  return z;
}

function reedSolomonRemainder(data: number[], degree: number): number[] {
  const divisor = new Array<number>(degree).fill(0);
  divisor[degree - 1] = 1;
  let root = 1;
  for (let i = 0; i < degree; i++) {
    for (let j = 0; j < degree; j++) {
      divisor[j] = gfMultiply(divisor[j], root) ^ (divisor[j + 1] ?? 0);
    }
    root = gfMultiply(root, 2);
  }
  const remainder = new Array<number>(degree).fill(0);
  for (const byte of data) {
    const factor = byte ^ remainder.shift()!;
    remainder.push(0);
    divisor.forEach((coefficient, i) => (remainder[i] ^= gfMultiply(coefficient, factor)));
  }
  return remainder;
}

// The bits of value with its generator's remainder appended (format and version information).
function bch(value: number, bits: number, generator: number): number {
  let remainder = value;
  for (let i = 0; i < bits; i++)
    remainder = (remainder << 1) ^ ((remainder >>> (bits - 1)) * generator);
  return (value << bits) | remainder;
}

// Data codewords, then each block's error correction, interleaved as the symbol stores them.
function codewords(bytes: Uint8Array, version: number): number[] {
  const capacity = dataCodewords(version);
  const bits: number[] = [];
  const push = (value: number, length: number) => {
    for (let i = length - 1; i >= 0; i--) bits.push((value >>> i) & 1);
  };
  push(0b0100, 4);
  push(bytes.length, version < 10 ? 8 : 16);
  bytes.forEach((byte) => push(byte, 8));
  push(0, Math.min(4, capacity * 8 - bits.length));
  push(0, -bits.length & 7);
  for (let pad = 0xec; bits.length < capacity * 8; pad ^= 0xec ^ 0x11) push(pad, 8);
  const data: number[] = [];
  for (let i = 0; i < bits.length; i += 8) data.push(parseInt(bits.slice(i, i + 8).join(""), 2));

  const blockCount = BLOCKS[version - 1];
  const ecc = ECC_PER_BLOCK[version - 1];
  const total = Math.floor(rawDataModules(version) / 8);
  const shortBlocks = blockCount - (total % blockCount);
  const shortLength = Math.floor(total / blockCount) - ecc;
  const blocks: number[][] = [];
  const eccBlocks: number[][] = [];
  for (let i = 0, start = 0; i < blockCount; i++) {
    const block = data.slice(start, (start += shortLength + (i < shortBlocks ? 0 : 1)));
    blocks.push(block);
    eccBlocks.push(reedSolomonRemainder(block, ecc));
  }
  const result: number[] = [];
  for (let i = 0; i <= shortLength; i++) {
    for (const block of blocks) if (i < block.length) result.push(block[i]);
  }
  for (let i = 0; i < ecc; i++) for (const block of eccBlocks) result.push(block[i]);
  return result;
}

function alignmentPositions(version: number, size: number): number[] {
  if (version === 1) return [];
  const count = Math.floor(version / 7) + 2;
  const step = version === 32 ? 26 : Math.ceil((version * 4 + 4) / (count * 2 - 2)) * 2;
  const positions = [6];
  for (let pos = size - 7; positions.length < count; pos -= step) positions.splice(1, 0, pos);
  return positions;
}

// Penalty of a masked symbol: runs, 2×2 blocks, finder-like patterns and dark balance.
function penalty(modules: Uint8Array, size: number): number {
  let score = 0;
  const lines: string[] = [];
  for (let i = 0; i < size; i++) {
    let row = "";
    let col = "";
    for (let j = 0; j < size; j++) {
      row += modules[i * size + j];
      col += modules[j * size + i];
    }
    lines.push(row, col);
  }
  const border = "0".repeat(size);
  for (const line of lines) {
    for (const run of line.match(/0{5,}|1{5,}/g) ?? []) score += run.length - 2;
    // Dark-light-dark-light-dark runs at 1:1:3:1:1 with 4 light on one side (the border
    // counts as light): the even runs are light, the odd ones dark.
    const runs = `${border}${line}${border}`.match(/0+|1+/g)!.map((run) => run.length);
    for (let i = 1; i + 5 < runs.length; i += 2) {
      const n = runs[i];
      if (runs[i + 1] !== n || runs[i + 2] !== 3 * n || runs[i + 3] !== n || runs[i + 4] !== n) {
        continue;
      }
      const [before, after] = [runs[i - 1], runs[i + 5]];
      if (before >= 4 * n && after >= n) score += 40;
      if (after >= 4 * n && before >= n) score += 40;
    }
  }
  let dark = 0;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const at = y * size + x;
      dark += modules[at];
      if (x && y) {
        const sum = modules[at] + modules[at - 1] + modules[at - size] + modules[at - size - 1];
        if (sum % 4 === 0) score += 3;
      }
    }
  }
  return score + (Math.ceil(Math.abs(dark * 20 - size * size * 10) / (size * size)) - 1) * 10;
}

export function encodeBytes(bytes: Uint8Array): QrMatrix {
  let version = 1;
  while (dataCodewords(version) * 8 < 4 + (version < 10 ? 8 : 16) + bytes.length * 8) {
    if (++version > 40) throw new RangeError("Too long for a QR code");
  }
  const size = version * 4 + 17;
  const base = new Uint8Array(size * size);
  const reserved = new Uint8Array(size * size);
  const set = (x: number, y: number, dark: boolean | number) => {
    base[y * size + x] = dark ? 1 : 0;
    reserved[y * size + x] = 1;
  };

  // Rings round (cx, cy), cut off at the symbol's edge.
  const rings = (cx: number, cy: number, radius: number, dark: (ring: number) => boolean) => {
    for (let dy = -radius; dy <= radius; dy++) {
      for (let dx = -radius; dx <= radius; dx++) {
        const x = cx + dx;
        const y = cy + dy;
        if (x >= 0 && x < size && y >= 0 && y < size) {
          set(x, y, dark(Math.max(Math.abs(dx), Math.abs(dy))));
        }
      }
    }
  };
  // Finders with their separators, then the alignment patterns that miss them; where an
  // alignment pattern crosses a timing pattern the two agree.
  for (const [cx, cy] of [
    [3, 3],
    [size - 4, 3],
    [3, size - 4],
  ]) {
    rings(cx, cy, 4, (ring) => ring !== 2 && ring !== 4);
  }
  const align = alignmentPositions(version, size);
  for (const cx of align) {
    for (const cy of align) if (!reserved[cy * size + cx]) rings(cx, cy, 2, (ring) => ring !== 1);
  }
  // The timing patterns, between the separators.
  for (let i = 8; i < size - 8; i++) {
    set(6, i, i % 2 === 0);
    set(i, 6, i % 2 === 0);
  }
  const drawFormat = (mask: number) => {
    // Level L is 01.
    const bits = bch((0b01 << 3) | mask, 10, 0x537) ^ 0x5412;
    // One copy round the top-left finder, skipping the timing patterns; the other split
    // between the top-right and bottom-left finders.
    for (let i = 0; i < 15; i++) {
      const bit = (bits >>> i) & 1;
      if (i < 8) {
        set(8, i < 6 ? i : i + 1, bit);
        set(size - 1 - i, 8, bit);
      } else {
        set(i < 9 ? 7 : 14 - i, 8, bit);
        set(8, size - 15 + i, bit);
      }
    }
    set(8, size - 8, 1);
  };
  drawFormat(0);
  if (version >= 7) {
    const bits = bch(version, 12, 0x1f25);
    for (let i = 0; i < 18; i++) {
      const a = size - 11 + (i % 3);
      const b = Math.floor(i / 3);
      set(a, b, (bits >>> i) & 1);
      set(b, a, (bits >>> i) & 1);
    }
  }

  const words = codewords(bytes, version);
  for (let right = size - 1, i = 0; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    for (let vert = 0; vert < size; vert++) {
      for (let j = 0; j < 2; j++) {
        const x = right - j;
        const y = ((right + 1) & 2) === 0 ? size - 1 - vert : vert;
        if (reserved[y * size + x] || i >= words.length * 8) continue;
        base[y * size + x] = (words[i >>> 3] >>> (7 - (i & 7))) & 1;
        i++;
      }
    }
  }

  let best: Uint8Array | undefined;
  let bestScore = Infinity;
  const unmasked = base.slice();
  MASKS.forEach((mask, index) => {
    base.set(unmasked);
    drawFormat(index);
    const modules = base.slice();
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) {
        if (!reserved[y * size + x] && mask(x, y)) modules[y * size + x] ^= 1;
      }
    }
    const score = penalty(modules, size);
    if (score < bestScore) {
      best = modules;
      bestScore = score;
    }
  });
  return { size, modules: best! };
}
