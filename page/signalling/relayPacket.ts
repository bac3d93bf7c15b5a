// Relay packet layout: type (signed byte), recipient id (8 bytes), sender id (8 bytes), payload.

export const RELAY_ID_SIZE = 8;
export const RELAY_RECIPIENT_OFFSET = 1;
export const RELAY_SENDER_OFFSET = RELAY_RECIPIENT_OFFSET + RELAY_ID_SIZE;
export const RELAY_HEADER_SIZE = RELAY_SENDER_OFFSET + RELAY_ID_SIZE;

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** One packet: the payload is copied once, behind the header. */
export function buildRelayPacket(
  type: number,
  recipientId: string,
  senderId: string,
  payload: Uint8Array,
): Uint8Array {
  const packet = new Uint8Array(RELAY_HEADER_SIZE + payload.length);
  new DataView(packet.buffer).setInt8(0, type);
  // Bounded to the field, so an overlong id cannot spill into the next field.
  encoder.encodeInto(recipientId, packet.subarray(RELAY_RECIPIENT_OFFSET, RELAY_SENDER_OFFSET));
  encoder.encodeInto(senderId, packet.subarray(RELAY_SENDER_OFFSET, RELAY_HEADER_SIZE));
  packet.set(payload, RELAY_HEADER_SIZE);
  return packet;
}

/** The signed type byte, or null for an empty packet. */
export function relayPacketType(packet: Uint8Array): number | null {
  if (packet.length === 0) return null;
  return (packet[0] << 24) >> 24;
}

export function relayPacketRecipient(packet: Uint8Array): string {
  return decoder.decode(packet.subarray(RELAY_RECIPIENT_OFFSET, RELAY_SENDER_OFFSET));
}

/** A new buffer with the payload bytes (one copy; the packet's buffer is not shared). */
export function relayPacketPayload(packet: Uint8Array): ArrayBuffer {
  return packet.slice(Math.min(RELAY_HEADER_SIZE, packet.length)).buffer;
}

/** The budget in a PACKET_BUDGET payload: signed 32-bit big-endian; null when too short. */
export function readPacketBudget(payload: ArrayBuffer): number | null {
  if (payload.byteLength < 4) return null;
  return new DataView(payload).getInt32(0, false);
}
