// WebRTC for a web view that has none: installs RTCPeerConnection and RTCDataChannel backed by
// the host's native peer connections, only where the platform's own are missing.
import { HostDataChannel } from "./rtcDataChannel";
import { HostPeerConnection } from "./rtcPeerConnection";
import { RtcRouter } from "./rtcRouter";

/** Installs the host-backed classes when the platform has no RTCPeerConnection; true if it did. */
export function installRtcShim(target: typeof globalThis = globalThis): boolean {
  if (typeof target.RTCPeerConnection !== "undefined") return false;
  const router = new RtcRouter();
  class RTCPeerConnection extends HostPeerConnection {
    constructor(configuration?: RTCConfiguration) {
      super(router, configuration);
    }
  }
  Object.assign(target, { RTCPeerConnection, RTCDataChannel: HostDataChannel });
  console.log("[webrtc] using the host's peer connections");
  return true;
}
