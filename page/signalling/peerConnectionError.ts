/** A peer connection that could not be made, by any route. */
export class PeerConnectionError extends Error {
  constructor() {
    super("Could not connect to remote peer");
    this.name = "PeerConnectionError";
  }
}
