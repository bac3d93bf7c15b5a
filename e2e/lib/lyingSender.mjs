// A sender that lies: it speaks the signalling and relay protocol from a plain browser page
// (WebSocket and Web Crypto, nothing of ours), offers a list of files, and on request sends
// each file's record and then whatever chunks it was told to, sealed with the share's key.
import { SHARE_ORIGIN } from "./env.mjs";

/**
 * Starts the sender in a page of its own at the server's origin. `files` are
 * { record, chunks } with `record` the FileInfo it announces and `chunks` the byte counts of
 * the data packets it sends for it (index 0 upwards). Returns the share link (relay forced)
 * and a way to read what the recipient told it.
 */
export async function startLyingSender(browser, signallingUrl, files) {
  const context = await browser.newContext();
  const page = await context.newPage();
  // Any page of the origin will do: only its WebSocket and Web Crypto are used.
  await page.goto(`${SHARE_ORIGIN}/quick`);
  const fragment = await page.evaluate(runSender, { signallingUrl, files });
  return {
    link: `${SHARE_ORIGIN}/quick?relay=1#${fragment}`,
    told: () => page.evaluate(() => window.__lyingSender.told),
    close: () => context.close(),
  };
}

// Runs in the page.
async function runSender({ signallingUrl, files }) {
  const LOGIN = 0;
  const ANSWER = 2;
  const RELAY_DATA = 4;
  const RELAY_REPLY = 6;
  const OFFER_IN = 11;
  const RELAY_DATA_IN = 14;
  const RELAY_REQUEST_IN = 15;
  const encoder = new TextEncoder();
  const state = { told: [], callerId: "", relayId: "" };
  window.__lyingSender = state;

  const key = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, true, [
    "encrypt",
    "decrypt",
  ]);
  const keyText = (await crypto.subtle.exportKey("jwk", key)).k;
  const sessionId = Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) =>
    b.toString(16).padStart(2, "0"),
  ).join("");

  const seal = async (plaintext) => {
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const sealed = new Uint8Array(
      await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, plaintext),
    );
    const envelope = new Uint8Array(12 + sealed.length);
    envelope.set(iv);
    envelope.set(sealed, 12);
    return envelope;
  };
  const textPacket = (type, value) => {
    const body = encoder.encode(JSON.stringify(value));
    const packet = new Uint8Array(1 + body.length);
    packet[0] = type;
    packet.set(body, 1);
    return packet;
  };
  const dataPacket = (index, length) => {
    const packet = new Uint8Array(9 + length).fill(0x5a, 9);
    packet[0] = 1;
    new DataView(packet.buffer).setUint32(5, index);
    return packet;
  };

  const ws = new WebSocket(signallingUrl);
  ws.binaryType = "arraybuffer";
  const sendJson = (message) => ws.send(JSON.stringify(message));
  const relay = async (plaintext) => {
    const envelope = await seal(plaintext);
    const packet = new Uint8Array(17 + envelope.length);
    packet[0] = RELAY_DATA;
    packet.set(encoder.encode(state.callerId), 1);
    packet.set(encoder.encode(state.relayId), 9);
    packet.set(envelope, 17);
    ws.send(packet);
  };
  // Packets leave in the order they were made.
  let sending = Promise.resolve();
  const send = (plaintext) => (sending = sending.then(() => relay(plaintext)));

  const answerControl = async (payload) => {
    const iv = payload.subarray(0, 12);
    const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv }, key, payload.subarray(12));
    const message = JSON.parse(new TextDecoder().decode(plain));
    state.told.push(message);
    if (message.type === "list") {
      send(
        textPacket(
          2,
          files.map((f) => f.record),
        ),
      );
    } else if (message.type === "download") {
      const file = files[message.index];
      if (!file) return;
      send(textPacket(0, file.record));
      file.chunks.forEach((length, index) => send(dataPacket(index, length)));
    }
  };

  ws.onmessage = (event) => {
    if (typeof event.data === "string") {
      if (event.data === ".") return;
      const message = JSON.parse(event.data);
      if (message.type === OFFER_IN) {
        state.callerId = message.callerId;
        // The recipient forces the relay and never applies the answer.
        sendJson({
          type: ANSWER,
          sessionId,
          answer: { type: "answer", sdp: "" },
          recipientId: message.callerId,
          currentUserCanFallback: true,
        });
      } else if (message.type === RELAY_REQUEST_IN) {
        state.relayId = message.newRtcSessionId;
        sendJson({ type: LOGIN, id: state.relayId });
        sendJson({
          type: RELAY_REPLY,
          callerId: state.relayId,
          recipientId: message.callerId,
          success: true,
        });
      }
      return;
    }
    const packet = new Uint8Array(event.data);
    if (packet[0] === RELAY_DATA_IN) void answerControl(packet.subarray(17));
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("the lying sender could not reach the server"));
  });
  sendJson({ type: LOGIN, id: sessionId });
  // Keepalives, as every client sends them.
  setInterval(() => ws.readyState === WebSocket.OPEN && ws.send("."), 5000);
  return `${keyText},${sessionId},R`;
}
