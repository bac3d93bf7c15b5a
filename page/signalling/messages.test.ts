import { describe, expect, test } from "vitest";
import {
  answerMessage,
  callFailedMessage,
  callerCandidateMessage,
  listenerCandidateMessage,
  loginMessage,
  logoutMessage,
  offerMessage,
  parseSignalMessage,
  relayReplyMessage,
  relayRequestMessage,
} from "./messages";
import { SignalType } from "./signalType";

const offer = { type: "offer" as const, sdp: "o" };
const answer = { type: "answer" as const, sdp: "a" };
const candidate = { candidate: "candidate:1", sdpMid: "0" };

describe("messages the page writes", () => {
  test.each([
    [
      "LOGOUT",
      logoutMessage("L"),
      [
        ["type", -1],
        ["sessionId", "L"],
      ],
    ],
    [
      "LOGIN",
      loginMessage("L"),
      [
        ["type", 0],
        ["id", "L"],
      ],
    ],
    [
      "OFFER",
      offerMessage(offer, "L", "C"),
      [
        ["type", 1],
        ["offer", offer],
        ["recipientId", "L"],
        ["callerId", "C"],
      ],
    ],
    [
      "ANSWER",
      answerMessage("L", answer, "C", true),
      [
        ["type", 2],
        ["sessionId", "L"],
        ["answer", answer],
        ["recipientId", "C"],
        ["currentUserCanFallback", true],
      ],
    ],
    [
      "CANDIDATE from the listening end",
      listenerCandidateMessage("L", candidate, "C"),
      [
        ["type", 3],
        ["callerId", "L"],
        ["candidate", candidate],
        ["recipientId", "C"],
      ],
    ],
    [
      "CANDIDATE from the calling end",
      callerCandidateMessage(candidate, "L", "C"),
      [
        ["type", 3],
        ["candidate", candidate],
        ["recipientId", "L"],
        ["callerId", "C"],
      ],
    ],
    [
      "RELAY_REQUEST",
      relayRequestMessage("L", "C"),
      [
        ["type", 5],
        ["recipientId", "L"],
        ["callerId", "C"],
      ],
    ],
    [
      "RELAY_REPLY",
      relayReplyMessage("N", "C"),
      [
        ["type", 6],
        ["callerId", "N"],
        ["recipientId", "C"],
        ["success", true],
      ],
    ],
    [
      "CALL_FAILED",
      callFailedMessage("C", "L"),
      [
        ["type", 7],
        ["callerId", "C"],
        ["recipientId", "L"],
      ],
    ],
  ])("%s has its keys in wire order", (_name, message, entries) => {
    expect(Object.entries(JSON.parse(JSON.stringify(message)))).toEqual(entries);
  });

  test("incoming types are the outgoing ones raised by 10", () => {
    for (const name of ["OFFER", "ANSWER", "CANDIDATE", "RELAY_DATA", "RELAY_REQUEST"] as const) {
      expect(SignalType[`${name}_IN`]).toBe(SignalType[name] + 10);
    }
    expect(SignalType.RELAY_REPLY_IN).toBe(16);
    expect(SignalType.CALL_FAILED_IN).toBe(17);
    expect(SignalType.PACKET_BUDGET).toBe(99);
  });
});

describe("reading messages", () => {
  test.each([
    ['{"type":11,"targetId":"A"}', { type: 11, targetId: "A" }],
    [".", null],
    ["null", null],
    ["[1,2]", null],
    ["42", null],
    ['"text"', null],
  ])("%s", (text, expected) => {
    expect(parseSignalMessage(text)).toEqual(expected);
  });
});
