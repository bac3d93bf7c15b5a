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
  // Calls the handler with whether a tray host shows the icon: once with the current state,
  // then at each change; gives back the function that stops listening.
  onTrayChanged(handler: (present: boolean) => void): () => void;
  // Ends the application, as the tray's Quit does.
  quit(): Promise<unknown>;
}
