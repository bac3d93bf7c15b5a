import type { ShareDeps } from "./shareFlow";
import type { UpdateServices } from "./updateCheck";

// Everything the window asks of the rest of the page and of the host.
export interface AppServices extends ShareDeps, UpdateServices {
  closeWebSocket(): unknown;
  closeAllSessions(): unknown;
  writeClipboard(text: string): Promise<unknown>;
  openUrl(url: string): Promise<unknown>;
  hideWindow(): Promise<unknown>;
  // Calls the handler with true when the window gains focus, false when it loses it;
  // gives back the function that stops listening.
  onFocusChanged(handler: (focused: boolean) => void): () => void;
}
