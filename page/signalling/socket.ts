// What the signalling connection is carried on: the host's bridge commands in the app
// (adapters/hostSignallingSocket.ts), the browser's own WebSocket on the share page
// (browserSocket.ts).
// Every event names the generation of the connection it is about, so that the connection
// manager can tell a replaced connection's late events from the current one's.

export type Unlisten = () => void;

/** The five events of a signalling socket, each with the generation of its connection. */
export interface SocketEvents {
  open: (gen: number) => void;
  message: (gen: number, data: unknown) => void;
  binary: (gen: number, bytes: Uint8Array) => void;
  close: (gen: number) => void;
  error: (gen: number, error: unknown) => void;
}

export type SocketEventName = keyof SocketEvents;

export interface SignallingSocket {
  /** Installs a handler; resolves to the function that removes it. */
  listen<K extends SocketEventName>(event: K, handler: SocketEvents[K]): Promise<Unlisten>;
  /** Opens a connection to `url`, replacing the one before; resolves with its generation. */
  connect(url: string): Promise<number>;
  /** Sends one text frame; fails with the transport's text when it cannot. */
  send(message: string): Promise<void>;
  /** Sends one binary frame; resolves once the transport has taken it. */
  sendBinary(bytes: Uint8Array): Promise<void>;
  /** Closes the connection; its close event follows. */
  close(): Promise<void>;
  /**
   * Present where the transport keeps each relay sender's packet budget itself (the host's
   * bridge): resolves once a relay packet of `sessionId` sent next would leave at once, and
   * fails when the relay's other end has left or the connection is lost. Such a transport
   * holds a relay packet sent without budget until it has some, and `sendBinary` resolves once
   * the packet is written. Where it is absent (the browser's WebSocket) the page's relay
   * channel keeps the budget.
   */
  whenRelayWritable?(sessionId: string): Promise<void>;
}
