import type { GivenFiles } from "../host/files";
import type { ShareDeps } from "./shareFlow";
import type { UpdateServices } from "./updateCheck";

// Everything the window asks of the rest of the page and of the host.
export interface AppServices extends ShareDeps, UpdateServices {
  // The host's hold of the user's files; absent where the page runs without the host (a plain
  // browser during development), which then uses its own file inputs and drops.
  hostFiles?: HostFileServices;
  closeWebSocket(): unknown;
  closeAllSessions(): unknown;
  writeClipboard(text: string): Promise<unknown>;
  openUrl(url: string): Promise<unknown>;
  hideWindow(): Promise<unknown>;
  // Calls the handler when the user has turned to another application; gives back the
  // function that stops listening.
  onWindowAway(handler: () => void): () => void;
  // Calls the handler with whether a tray host shows the icon: once with the current state,
  // then at each change; gives back the function that stops listening.
  onTrayChanged(handler: (present: boolean) => void): () => void;
  // Calls the handler with whether the application starts at login: once it is known, then at
  // each change (from the tray too); gives back the function that stops listening.
  onAutostartChanged(handler: (enabled: boolean) => void): () => void;
  setAutostart(enabled: boolean): Promise<unknown>;
  // Minimises the window (offered where no tray hides it).
  minimize(): Promise<unknown>;
  // Ends the application, as the tray's Quit does.
  quit(): Promise<unknown>;
}

export interface HostFileServices {
  // The host's chooser for several files, or for one folder.
  choose(folder: boolean): Promise<GivenFiles>;
  // The files the application was started with, asked for once the window listens for files.
  opened(): Promise<GivenFiles | null>;
  // Lets the host forget the files given so far.
  release(): Promise<unknown>;
  // Files dropped on the window or given to a file input; returns the function that stops it.
  onGiven(handler: (given: GivenFiles) => void): () => void;
  // True while a drag of files is over the window.
  onDrag(handler: (over: boolean) => void): () => void;
}
