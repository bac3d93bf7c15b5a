// What the host hands its injected script, as one JSON value: the page key and the names
// that the host's side of the bridge uses.
export interface BridgeSettings {
  /** The per-process key that every call carries; it lives only in the script's closure. */
  key: string;
  /** The script message handler that takes calls. */
  handlerName: string;
  /** The call that waits for the next batch of events. */
  pollCommand: string;
  /** Where commands that carry bytes are posted, and the headers that such a request uses. */
  bulkUrl: string;
  keyHeader: string;
  commandHeader: string;
  bytesHeader: string;
  argsHeader: string;
}
