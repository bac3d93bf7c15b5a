// The offer of a caller that cannot connect directly (a browser without WebRTC, or one whose
// own offer failed). A listener answers only an offer, and its answer says whether the relay is
// allowed; this offer is well formed, so any listener can apply it, but its ICE credentials and
// fingerprint belong to no connection, so nothing direct can ever form from it.

const ICE_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

function randomText(length: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(length));
  return Array.from(bytes, (b) => ICE_CHARS[b % ICE_CHARS.length]).join("");
}

function randomFingerprint(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0").toUpperCase()).join(":");
}

/** A data-channel offer in the form a browser makes, with fresh random credentials. */
export function relayOnlyOffer(): RTCSessionDescriptionInit {
  const sessionId = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b % 10).join("");
  const lines = [
    "v=0",
    `o=- 1${sessionId} 2 IN IP4 127.0.0.1`,
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0",
    "a=msid-semantic: WMS",
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
    "c=IN IP4 0.0.0.0",
    `a=ice-ufrag:${randomText(4)}`,
    `a=ice-pwd:${randomText(24)}`,
    "a=ice-options:trickle",
    `a=fingerprint:sha-256 ${randomFingerprint()}`,
    "a=setup:actpass",
    "a=mid:0",
    "a=sctp-port:5000",
    "a=max-message-size:262144",
  ];
  return { type: "offer", sdp: lines.join("\r\n") + "\r\n" };
}

/** The page's WebRTC constructor, or nothing where the browser has none (or it is switched off). */
export function peerConnectionClass(): typeof RTCPeerConnection | undefined {
  const found = (globalThis as { RTCPeerConnection?: unknown }).RTCPeerConnection;
  return typeof found === "function" ? (found as typeof RTCPeerConnection) : undefined;
}
