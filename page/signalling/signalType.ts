// The numeric type of every signalling JSON message and the type byte of every relay packet.
// Types 1 to 7 reach their recipient raised by 10.
export const SignalType = {
  LOGOUT: -1,
  LOGIN: 0,
  OFFER: 1,
  ANSWER: 2,
  CANDIDATE: 3,
  RELAY_DATA: 4,
  RELAY_REQUEST: 5,
  RELAY_REPLY: 6,
  CALL_FAILED: 7,
  OFFER_IN: 11,
  ANSWER_IN: 12,
  CANDIDATE_IN: 13,
  RELAY_DATA_IN: 14,
  RELAY_REQUEST_IN: 15,
  RELAY_REPLY_IN: 16,
  CALL_FAILED_IN: 17,
  PACKET_BUDGET: 99,
} as const;

export type SignalType = (typeof SignalType)[keyof typeof SignalType];
