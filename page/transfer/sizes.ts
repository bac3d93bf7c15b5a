// The sizes both ends of a transfer agree on.

/** Bytes read from a file per step; one data packet per chunk on a data channel. */
export const CHUNK_SIZE = 16384;
/** The relay's gathering buffer: up to 31 full chunks go as one packet. */
export const INTERNAL_BUFFER_MAX_SIZE = 32 * CHUNK_SIZE;
/** A relay packet during a file: 31 full chunks (the last packet of a file may hold fewer). */
export const RELAY_PACKET_SIZE = INTERNAL_BUFFER_MAX_SIZE - CHUNK_SIZE;

/**
 * The bytes that one data packet index stands for on a channel: a resumed file starts at a
 * whole number of them, and its first index is that number.
 */
export function packetUnit(gathersChunks: boolean): number {
  return gathersChunks ? RELAY_PACKET_SIZE : CHUNK_SIZE;
}

/**
 * How far past what the recipient last reported it holds a file is sent. Browsers take in what
 * arrives whatever the page's pace, so without a bound a fast sender piles the file up in the
 * recipient's memory. Recipients report every 30 packets at least (about 15 MiB through the
 * relay): the bound stays well above that.
 */
export const SEND_AHEAD = 32 * 1024 * 1024;
