// What the share page reads from its own address: the key text and the sender's session id
// from the fragment ("#k,id,R"), and whether the relay is forced ("?relay=1").

export interface ShareAddress {
  keyText: string;
  sessionId: string;
}

export const LINK_INCOMPLETE =
  "This link is incomplete. Open the whole link that was shared with you.";

const KEY_TEXT = /^[A-Za-z0-9_-]{43}$/;
const SESSION_ID = /^[0-9a-f]{8}$/;

/** The share's key text and session id, or an error for a fragment that is not a share's. */
export function parseShareFragment(hash: string): ShareAddress | Error {
  const fields = hash.replace(/^#/, "").split(",");
  if (fields.length !== 3) return new Error(LINK_INCOMPLETE);
  const [keyText, sessionId, mode] = fields;
  if (!KEY_TEXT.test(keyText) || !SESSION_ID.test(sessionId) || mode !== "R") {
    return new Error(LINK_INCOMPLETE);
  }
  return { keyText, sessionId };
}

/** "?relay=1" (or "true") skips the direct connection and asks the server to relay. */
export function relayForced(search: string): boolean {
  const value = new URLSearchParams(search).get("relay");
  return value === "1" || value === "true";
}
