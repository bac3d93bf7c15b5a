// The sizes both ends of a transfer agree on.

/** Bytes read from a file per step; one data packet per chunk on a data channel. */
export const CHUNK_SIZE = 16384;
/** The relay's gathering buffer: up to 31 full chunks go as one packet. */
export const INTERNAL_BUFFER_MAX_SIZE = 32 * CHUNK_SIZE;
