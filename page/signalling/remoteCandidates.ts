// Remote ICE candidates that arrive before the remote description is set are held, not dropped,
// and added once it is: the order of signalling messages does not follow WebRTC's operations.

export class RemoteCandidates {
  private ready = false;
  private held: RTCIceCandidateInit[] = [];

  constructor(private readonly peerConnection: RTCPeerConnection) {}

  /** Adds the candidate now, or holds it until the remote description is set. */
  async add(candidate: RTCIceCandidateInit): Promise<void> {
    if (!this.ready) {
      this.held.push(candidate);
      return;
    }
    await this.peerConnection.addIceCandidate(candidate);
  }

  /** Applies the remote description, then adds the candidates held until now. */
  async setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    await this.peerConnection.setRemoteDescription(description);
    this.ready = true;
    const held = this.held;
    this.held = [];
    for (const candidate of held) await this.peerConnection.addIceCandidate(candidate);
  }

  get heldCount(): number {
    return this.held.length;
  }
}
