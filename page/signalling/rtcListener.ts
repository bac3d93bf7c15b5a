// The receiving end of a share: logs in under the share's id, answers callers' offers, trades
// candidates, and hands each usable channel (direct or relayed) to its owner.
import { connection, wsSend } from "./connection";
import {
  answerMessage,
  listenerCandidateMessage,
  loginMessage,
  logoutMessage,
  relayReplyMessage,
  type SignalMessage,
} from "./messages";
import { candidateJson } from "./candidateJson";
import { PeerConnectionError } from "./peerConnectionError";
import { RelayChannel } from "./relayChannel";
import { RemoteCandidates } from "./remoteCandidates";
import { createRtcSession } from "./registry";
import { RTC_CONFIG } from "./rtcConfig";
import type { RtcSession } from "./rtcSession";
import { registerSession } from "./sessions";
import { SignalType } from "./signalType";

/**
 * Peer connections one share opens at most. A share serves one recipient; this leaves room for
 * a recipient's retries and bounds what a stranger who knows the id can make the host build.
 */
export const MAX_PEER_CONNECTIONS = 8;

export interface CallerEntry {
  callerId: string;
  peerConnection: RTCPeerConnection;
  candidates: RemoteCandidates;
}

/** A "datachannel" event: a real channel, or none with the relay session id of a relay request. */
interface ChannelArrival {
  channel: RTCDataChannel | null;
  newRtcSessionId?: string;
}

function send(message: object): void {
  void wsSend(JSON.stringify(message));
}

function isId(value: unknown): value is string {
  return typeof value === "string" && value.length > 0;
}

export class RtcListener {
  readonly sessionId: string;
  callerIdPeerConnectionEntries: CallerEntry[] = [];
  closed = false;
  has_logged_in = false;
  /** The caller whose channel was handed over; from then on every other id is ignored. */
  connectedCallerId: string | null = null;
  private peerConnectionsOpened = 0;

  onmessage: ((message: SignalMessage) => void) | null = null;
  onwsopen: (() => void) | null = null;
  _onclose: (() => void) | null = null;
  onrtcsession: ((session: RtcSession, channel: RTCDataChannel | RelayChannel) => void) | null =
    null;
  oncandidate: (() => void) | null = null;
  onerror: ((error: unknown) => void) | null = null;
  onclose: (() => void) | null = null;

  constructor(sessionId: string) {
    this.sessionId = sessionId;
  }

  try_login(): void {
    if (this.closed || this.has_logged_in) return;
    send(loginMessage(this.sessionId));
    this.has_logged_in = true;
  }

  async listen(allowFallback: boolean): Promise<void> {
    console.log("[RtcListener] listen() called");
    await this.waitForWebsocket();
    console.log("[RtcListener] WebSocket ready, calling _listen");
    this._listen(allowFallback);
  }

  _listen(allowFallback: boolean): void {
    if (this.closed) return;
    this.try_login();
    console.log("[RtcListener] _listen started, waiting for messages...");
    this.onmessage = (message) => void this.handleMessage(message, allowFallback);
  }

  waitForWebsocket(): Promise<void> {
    console.log("[RtcListener] waitForWebsocket, wsReady:", connection.wsReady);
    if (connection.wsReady) {
      console.log("[RtcListener] WebSocket already open");
      return Promise.resolve();
    }
    console.log("[RtcListener] Waiting for WebSocket open event...");
    return new Promise((resolve) => {
      this.onwsopen = () => {
        console.log("[RtcListener] onwsopen fired!");
        resolve();
      };
    });
  }

  onwsrestart(): void {
    console.log("[RtcListener] onwsrestart called");
    this.try_login();
  }

  onwsclose(): void {
    this.has_logged_in = false;
  }

  /**
   * The share's recipient may call again: callers are answered as before its channel opened
   * (`afresh`: with the full count of peer connections, after its connection was lost).
   */
  awaitCaller(afresh = false): void {
    this.connectedCallerId = null;
    if (afresh) this.peerConnectionsOpened = 0;
  }

  close(): void {
    this.closed = true;
    if (connection.wsReady && this.has_logged_in) send(logoutMessage(this.sessionId));
    for (const entry of this.callerIdPeerConnectionEntries) entry.peerConnection.close();
    this.callerIdPeerConnectionEntries = [];
    this._onclose?.();
    this.onclose?.();
  }

  private entryFor(callerId: unknown): CallerEntry | undefined {
    return this.callerIdPeerConnectionEntries.find((entry) => entry.callerId === callerId);
  }

  private async handleMessage(message: SignalMessage, allowFallback: boolean): Promise<void> {
    console.log("[RtcListener] onmessage received:", message.type, message);
    if (this.connectedCallerId !== null && message.callerId !== this.connectedCallerId) {
      // The share has its recipient: messages about it from anyone else change nothing.
      console.warn("[RtcListener] Ignoring a message from another caller:", message.callerId);
      return;
    }
    try {
      switch (message.type) {
        case SignalType.OFFER_IN:
          if (message.offer && isId(message.callerId)) {
            await this.answer(
              message.callerId,
              message.offer as RTCSessionDescriptionInit,
              allowFallback,
            );
          }
          break;
        case SignalType.CANDIDATE_IN: {
          if (!message.candidate) break;
          const entry = this.entryFor(message.callerId);
          if (!entry) break;
          this.oncandidate?.();
          await entry.candidates.add(message.candidate as RTCIceCandidateInit);
          break;
        }
        case SignalType.RELAY_REQUEST_IN: {
          const entry = this.entryFor(message.callerId);
          // A relay session under the listener's own id would replace the listener itself.
          if (!entry || !isId(message.newRtcSessionId)) break;
          if (message.newRtcSessionId === this.sessionId) break;
          this.onChannel(entry, { channel: null, newRtcSessionId: message.newRtcSessionId });
          break;
        }
        case SignalType.CALL_FAILED_IN: {
          // Whoever sends it can only end its own attempt: anyone who knows the share's id can
          // send one, so it never fails the share.
          const entry = this.entryFor(message.callerId);
          if (!entry) break;
          console.warn("[RtcListener] Caller gave up:", entry.callerId);
          entry.peerConnection.close();
          this.callerIdPeerConnectionEntries = this.callerIdPeerConnectionEntries.filter(
            (other) => other !== entry,
          );
          break;
        }
      }
    } catch (err) {
      // The message's handling ends here: nothing is sent for it and no hook is called.
      console.warn("[RtcListener] Could not handle message type", message.type, err);
    }
  }

  private async answer(
    callerId: string,
    offer: RTCSessionDescriptionInit,
    allowFallback: boolean,
  ): Promise<void> {
    console.log("[RtcListener] Got OFFER from:", callerId);
    // The entry is made before the first wait, so that candidates following the offer find it.
    let entry = this.entryFor(callerId);
    if (!entry) {
      if (this.peerConnectionsOpened >= MAX_PEER_CONNECTIONS) {
        console.warn("[RtcListener] Too many callers, offer ignored:", callerId);
        return;
      }
      entry = this.addEntry(callerId);
    }
    const { peerConnection } = entry;
    console.log("[RtcListener] Setting remote description...");
    await entry.candidates.setRemoteDescription(offer);
    console.log("[RtcListener] Creating answer...");
    const answer = await peerConnection.createAnswer();
    await peerConnection.setLocalDescription(answer);
    console.log("[RtcListener] Sending ANSWER to:", callerId);
    send(answerMessage(this.sessionId, answer, callerId, allowFallback));
  }

  private addEntry(callerId: string): CallerEntry {
    const peerConnection = new RTCPeerConnection(RTC_CONFIG);
    this.peerConnectionsOpened++;
    const entry: CallerEntry = {
      callerId,
      peerConnection,
      candidates: new RemoteCandidates(peerConnection),
    };
    peerConnection.addEventListener("icecandidate", (event) => {
      if (!event.candidate) return;
      console.log("[RtcListener] Sending ICE candidate");
      send(listenerCandidateMessage(this.sessionId, candidateJson(event.candidate), callerId));
    });
    peerConnection.addEventListener("iceconnectionstatechange", () => {
      console.log(
        "[RtcListener] ICE connection state:",
        peerConnection.iceConnectionState,
        "| connectionState:",
        peerConnection.connectionState,
        "| signalingState:",
        peerConnection.signalingState,
      );
    });
    peerConnection.addEventListener("connectionstatechange", () => {
      console.log("[RtcListener] Connection state changed to:", peerConnection.connectionState);
      if (peerConnection.connectionState === "failed") {
        console.error("[RtcListener] Connection FAILED");
        // Before a recipient is connected a failed attempt ends nothing: the caller may still
        // ask for the relay, and a stranger's attempt must not fail the share.
        if (this.connectedCallerId === callerId) this.onerror?.(new PeerConnectionError());
      }
    });
    peerConnection.addEventListener("datachannel", (event) => {
      this.onChannel(entry, { channel: event.channel });
    });
    this.callerIdPeerConnectionEntries.push(entry);
    return entry;
  }

  private onChannel(entry: CallerEntry, arrival: ChannelArrival): void {
    const { channel } = arrival;
    console.log(
      "[RtcListener] datachannel event fired!",
      channel,
      "readyState:",
      channel?.readyState,
    );
    // From here the peer connection belongs to the session announced below, not to the listener,
    // and the share has its recipient: the other callers' attempts end.
    this.connectedCallerId = entry.callerId;
    for (const other of this.callerIdPeerConnectionEntries) {
      if (other !== entry) other.peerConnection.close();
    }
    this.callerIdPeerConnectionEntries = [];
    if (channel) {
      this.acceptDirectChannel(entry, channel);
    } else if (arrival.newRtcSessionId !== undefined) {
      this.acceptRelay(entry, arrival.newRtcSessionId);
    }
  }

  private acceptDirectChannel(entry: CallerEntry, channel: RTCDataChannel): void {
    channel.binaryType = "arraybuffer";
    channel.onerror = (event) => {
      console.error("[RtcListener] datachannel error:", event);
      const error = (event as Event & { error?: unknown }).error;
      this.onerror?.(error ?? new Error("Data channel error"));
    };
    const announce = () => {
      console.log("[RtcListener] datachannel is OPEN, passing to onrtcsession");
      const session = createRtcSession(this.sessionId + entry.callerId, entry.peerConnection);
      this.onrtcsession?.(session, channel);
    };
    if (channel.readyState === "open") {
      announce();
      return;
    }
    console.log("[RtcListener] waiting for datachannel to open...");
    channel.addEventListener("open", announce, { once: true });
  }

  private acceptRelay(entry: CallerEntry, newRtcSessionId: string): void {
    const session = createRtcSession(newRtcSessionId, null);
    session.try_login();
    send(relayReplyMessage(newRtcSessionId, entry.callerId));
    this.onrtcsession?.(session, new RelayChannel(session, entry.callerId));
  }
}

/** A listener under `sessionId`, registered in place of any session under that id before it. */
export function createRtcListener(sessionId: string): RtcListener {
  return registerSession(new RtcListener(sessionId));
}
