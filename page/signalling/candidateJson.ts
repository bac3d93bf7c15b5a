/** A local ICE candidate in its standard JSON form, whichever peer connection produced it. */
export function candidateJson(
  candidate: RTCIceCandidate | RTCIceCandidateInit,
): RTCIceCandidateInit {
  const withJson = candidate as { toJSON?: () => RTCIceCandidateInit };
  return typeof withJson.toJSON === "function" ? withJson.toJSON() : candidate;
}
