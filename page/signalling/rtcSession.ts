// A per-peer session: owns a peer connection (or a relay endpoint) and holds the calling end of
// the protocol, which offers, trades candidates and falls back to the relay.
import { candidateJson } from "./candidateJson";
import { connection, wsSend } from "./connection";
import {
  callerCandidateMessage,
  callFailedMessage,
  loginMessage,
  logoutMessage,
  offerMessage,
  relayRequestMessage,
  type SignalMessage,
} from "./messages";
import { PeerConnectionError } from "./peerConnectionError";
import { RelayChannel } from "./relayChannel";
import { peerConnectionClass, relayOnlyOffer } from "./relayOnlyOffer";
import { RemoteCandidates } from "./remoteCandidates";
import { RTC_CONFIG } from "./rtcConfig";
import { SignalType } from "./signalType";

/** With a forced relay: from the answer to the relay request. */
export const FORCED_FALLBACK_DELAY_MS = 800;
/** From the answer to the relay request (relay allowed) or to giving up (not allowed). */
export const DIRECT_CONNECT_LIMIT_MS = 8200;

export type CallResult = RTCDataChannel | RelayChannel | undefined;

function send(message: object): void {
  void wsSend(JSON.stringify(message));
}

// Nothing where the browser has no WebRTC or refuses to make a peer connection.
function newPeerConnection(): RTCPeerConnection | null {
  const PeerConnection = peerConnectionClass();
  if (!PeerConnection) return null;
  try {
    return new PeerConnection(RTC_CONFIG);
  } catch (err) {
    console.warn("[webrtc] Could not make a peer connection:", err);
    return null;
  }
}

export class RtcSession {
  readonly sessionId: string;
  peerConnection: RTCPeerConnection | null;
  closed = false;
  has_logged_in = false;

  onmessage: ((message: SignalMessage) => void) | null = null;
  onwsopen: (() => void) | null = null;
  onbinarydata: ((payload: ArrayBuffer, type: number) => void) | null = null;
  _onclose: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onrelayclose: (() => void) | null = null;

  // The running call's timers and its way to end with nothing, so that close stops them.
  private fallbackTimer: ReturnType<typeof setTimeout> | null = null;
  private failureTimer: ReturnType<typeof setTimeout> | null = null;
  private endCall: (() => void) | null = null;

  constructor(sessionId: string, peerConnection: RTCPeerConnection | null) {
    this.sessionId = sessionId;
    this.peerConnection = peerConnection;
  }

  try_login(): void {
    if (this.closed || this.has_logged_in) return;
    send(loginMessage(this.sessionId));
    this.has_logged_in = true;
  }

  waitForWebsocket(): Promise<void> {
    if (connection.wsReady) return Promise.resolve();
    return new Promise((resolve) => {
      this.onwsopen = () => resolve();
    });
  }

  /** Calls the listening session `recipientId`; ends with the open channel or a relay channel. */
  async call(recipientId: string, forceFallback: boolean): Promise<CallResult> {
    await this.waitForWebsocket();
    return this._call(recipientId, forceFallback);
  }

  _call(recipientId: string, forceFallback: boolean): Promise<CallResult> {
    if (this.closed) return Promise.resolve(undefined);
    return new Promise<CallResult>((resolve, reject) => {
      const peerConnection = newPeerConnection();
      this.peerConnection = peerConnection;
      this.try_login();
      this.endCall = () => resolve(undefined);

      let fallback = forceFallback;
      let answered = false;
      // The direct way failed before the sender answered (or never existed): the answer can
      // then lead only to the relay, when the sender allows it, or to giving up.
      let directFailed = peerConnection === null;
      const requestRelay = () => send(relayRequestMessage(recipientId, this.sessionId));
      const giveUp = () => {
        send(callFailedMessage(this.sessionId, recipientId));
        reject(new PeerConnectionError());
      };
      const sendOffer = (offer: RTCSessionDescriptionInit) =>
        send(offerMessage(offer, recipientId, this.sessionId));

      const direct = peerConnection ? this.startDirect(peerConnection, recipientId) : null;

      this.onmessage = (message) => {
        if (message.type === SignalType.ANSWER_IN && message.answer) {
          answered = true;
          this.clearTimers();
          const relayAllowed = message.currentUserCanFallback === true || forceFallback;
          if (relayAllowed) {
            fallback = true;
            if (directFailed) requestRelay();
            else
              this.fallbackTimer = setTimeout(
                requestRelay,
                forceFallback ? FORCED_FALLBACK_DELAY_MS : DIRECT_CONNECT_LIMIT_MS,
              );
          } else if (directFailed) {
            giveUp();
          } else {
            this.failureTimer = setTimeout(giveUp, DIRECT_CONNECT_LIMIT_MS);
          }
          // A forced relay never applies the answer, so no direct connection can form.
          if (direct && !forceFallback && !directFailed) {
            direct.candidates
              .setRemoteDescription(message.answer as RTCSessionDescriptionInit)
              .catch((err: unknown) => console.warn("[webrtc] Could not apply answer:", err));
          }
        } else if (message.type === SignalType.CANDIDATE_IN && message.candidate) {
          if (direct && !forceFallback && !directFailed) {
            direct.candidates
              .add(message.candidate as RTCIceCandidateInit)
              .catch((err: unknown) => console.warn("[webrtc] Could not add candidate:", err));
          }
        } else if (message.type === SignalType.RELAY_REPLY_IN) {
          this.clearFailureTimer();
          if (message.success === true && typeof message.callerId === "string") {
            resolve(new RelayChannel(this, message.callerId));
          } else {
            giveUp();
          }
        } else if (message.success !== true) {
          this.clearFailureTimer();
          reject(new Error(typeof message.msg === "string" ? message.msg : ""));
        }
      };

      if (!direct || !peerConnection) {
        console.warn("[webrtc] No WebRTC in this browser: the relay is the only way");
        sendOffer(relayOnlyOffer());
        return;
      }

      // Before the answer, a failed direct attempt waits for it: the sender decides about the
      // relay, and only a caller that has offered can ask for it.
      const failedBeforeAnswer = (what: string): boolean => {
        if (answered) return false;
        if (!directFailed) console.warn("[webrtc] Direct attempt failed before the answer:", what);
        directFailed = true;
        return true;
      };

      peerConnection.addEventListener("iceconnectionstatechange", () => {
        const state = peerConnection.iceConnectionState;
        if (state === "disconnected") {
          this.clearTimers();
          reject(new Error("Remote peer disconnected"));
        } else if (state === "failed") {
          if (fallback) {
            this.clearFallbackTimer();
            requestRelay();
          } else if (!failedBeforeAnswer("ICE failed")) {
            this.clearFailureTimer();
            giveUp();
          }
        }
      });

      direct.channel.addEventListener("open", () => {
        this.clearTimers();
        resolve(direct.channel);
      });
      direct.channel.addEventListener("close", () => {
        if (fallback || failedBeforeAnswer("channel closed")) return;
        this.clearFailureTimer();
        reject(new Error("Data channel closed"));
      });
      direct.channel.addEventListener("error", (event) => {
        if (fallback || failedBeforeAnswer("channel error")) return;
        this.clearFailureTimer();
        reject(event);
      });

      void (async () => {
        try {
          const offer = await peerConnection.createOffer();
          await peerConnection.setLocalDescription(offer);
          sendOffer(offer);
        } catch (err) {
          // The sender has heard nothing yet: an offer that cannot connect still lets it answer.
          console.warn("[webrtc] Could not make an offer:", err);
          directFailed = true;
          sendOffer(relayOnlyOffer());
        }
      })();
    });
  }

  // The direct half of a call: local candidates go to the listener, one data channel.
  private startDirect(peerConnection: RTCPeerConnection, recipientId: string) {
    const candidates = new RemoteCandidates(peerConnection);
    peerConnection.addEventListener("icecandidate", (event) => {
      if (!event.candidate) return;
      send(callerCandidateMessage(candidateJson(event.candidate), recipientId, this.sessionId));
    });
    const channel = peerConnection.createDataChannel("sendDataChannel");
    channel.binaryType = "arraybuffer";
    return { candidates, channel };
  }

  close(): void {
    this.closed = true;
    this.clearTimers();
    this.peerConnection?.close();
    if (connection.wsReady && this.has_logged_in) send(logoutMessage(this.sessionId));
    // A call still under way ends with nothing rather than waiting for ever.
    this.endCall?.();
    this.endCall = null;
    this._onclose?.();
    this.onclose?.();
    this.onrelayclose?.();
  }

  private clearFallbackTimer(): void {
    if (this.fallbackTimer !== null) clearTimeout(this.fallbackTimer);
    this.fallbackTimer = null;
  }

  private clearFailureTimer(): void {
    if (this.failureTimer !== null) clearTimeout(this.failureTimer);
    this.failureTimer = null;
  }

  private clearTimers(): void {
    this.clearFallbackTimer();
    this.clearFailureTimer();
  }
}
