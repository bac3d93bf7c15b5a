// The signalling socket that the host holds: the ws_* bridge commands and their events,
// always under the one connection id.
import { invoke, listen } from "../host/bridge";
import { toBytes } from "../host/bytes";
import type {
  SignallingSocket,
  SocketEventName,
  SocketEvents,
  Unlisten,
} from "../signalling/socket";

export const CONNECTION_ID = "main";

function isGenerationPair(payload: unknown): payload is [number, unknown] {
  return Array.isArray(payload) && payload.length >= 2 && typeof payload[0] === "number";
}

// The host's payloads: a generation, or a pair of generation and data. A malformed payload
// is dropped here; a generation that is not a number can match no connection.
function decoder<K extends SocketEventName>(
  event: K,
  handler: SocketEvents[K],
): (payload: unknown) => void {
  const generation = (payload: unknown) =>
    typeof payload === "number" ? payload : Number(payload);
  switch (event) {
    case "open":
    case "close":
      return (payload) => (handler as (gen: number) => void)(generation(payload));
    case "message":
    case "error":
      return (payload) => {
        if (isGenerationPair(payload)) {
          (handler as (gen: number, data: unknown) => void)(payload[0], payload[1]);
        }
      };
    default:
      return (payload) => {
        if (!isGenerationPair(payload)) return;
        const bytes = toBytes(payload[1]);
        if (bytes) (handler as SocketEvents["binary"])(payload[0], bytes);
      };
  }
}

export class HostSignallingSocket implements SignallingSocket {
  constructor(readonly id: string = CONNECTION_ID) {}

  listen<K extends SocketEventName>(event: K, handler: SocketEvents[K]): Promise<Unlisten> {
    return listen(`ws-${event}-${this.id}`, decoder(event, handler));
  }

  connect(url: string): Promise<number> {
    return invoke<number>("ws_connect", { id: this.id, url });
  }

  async send(message: string): Promise<void> {
    await invoke("ws_send", { id: this.id, message });
  }

  async sendBinary(bytes: Uint8Array): Promise<void> {
    await invoke("ws_send_binary", { id: this.id, data: bytes });
  }

  async close(): Promise<void> {
    await invoke("ws_close", { id: this.id });
  }

  // The bridge keeps the relay budgets; it answers after the sends made before the question.
  async whenRelayWritable(sessionId: string): Promise<void> {
    await invoke("ws_relay_writable", { id: this.id, sessionId });
  }
}
