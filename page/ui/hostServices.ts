import {
  checkForUpdate,
  chooseFiles,
  openedFiles,
  downloadAndInstallUpdate,
  exitApp,
  hideWindow,
  isAutostartOn,
  isTrayPresent,
  minimizeWindow,
  onAutostartChanged,
  onTrayStateChanged,
  onFilesDrag,
  onFilesGiven,
  onWindowAway,
  openUrl,
  releaseFiles,
  restartApp,
  setAutostart,
  askWithNotification,
  showNotification,
  writeClipboardText,
  type Unlisten,
} from "../host";
import { closeAllSessions, closeWebSocket } from "../signalling";
import { startQuickShare, type HostSender } from "../transfer";
import type { AppServices } from "./services";

// Listens at once and gives back a synchronous stop; a listen that fails is reported.
function listening(what: string, start: () => Promise<Unlisten>): () => void {
  const started = start();
  started.catch((error: unknown) => console.warn(`[App] Cannot follow ${what}:`, error));
  return () =>
    void started.then(
      (stop) => stop(),
      () => {},
    );
}

// The window's services as the running page provides them; `hostSender` sends the files that
// the host holds, absent where the page runs without the host.
export function hostServices(hostSender?: HostSender): AppServices {
  return {
    startQuickShare: (onLink, onConnecting) => startQuickShare(onLink, onConnecting, hostSender),
    closeWebSocket,
    closeAllSessions: () => {
      closeAllSessions();
      hostSender?.endShare();
    },
    writeClipboard: writeClipboardText,
    openUrl,
    hideWindow,
    onWindowAway: (handler) => listening("the window's focus", () => onWindowAway(handler)),
    hostFiles:
      window.__skifflyHost === undefined
        ? undefined
        : {
            choose: chooseFiles,
            opened: openedFiles,
            release: releaseFiles,
            onGiven: (handler) => listening("files given", () => onFilesGiven(handler)),
            onDrag: (handler) => listening("drags of files", () => onFilesDrag(handler)),
          },
    onTrayChanged: (handler) =>
      following(onTrayStateChanged, isTrayPresent, handler, "Cannot tell whether there is a tray"),
    onAutostartChanged: (handler) =>
      following(
        onAutostartChanged,
        isAutostartOn,
        handler,
        "Cannot tell whether it starts at login",
      ),
    setAutostart,
    minimize: minimizeWindow,
    quit: () => exitApp(0),
    ask: askWithNotification,
    notify: (title, body) => {
      showNotification(title, body).then(
        (shown) => {
          if (!shown) console.warn("[App] Notification not permitted:", title);
        },
        (error: unknown) => console.warn("[App] Notification failed:", error),
      );
    },
    checkUpdate: checkForUpdate,
    downloadAndInstall: () => downloadAndInstallUpdate(),
    restart: restartApp,
  };
}

/**
 * Calls `handler` with the host's current state once it answers and at each change after; a
 * change heard while the question is out wins over the answer. Gives back the function that
 * stops it.
 */
function following<T>(
  onChange: (handler: (value: T) => void) => Promise<Unlisten>,
  current: () => Promise<T>,
  handler: (value: T) => void,
  what: string,
): () => void {
  let stopped = false;
  let changed = false;
  // Listening first, so that no change between the question and its answer is lost.
  const listening = onChange((value) => {
    changed = true;
    if (!stopped) handler(value);
  });
  listening
    .then(() => current())
    .then(
      (value) => {
        if (!stopped && !changed) handler(value);
      },
      (error: unknown) => console.warn(`[App] ${what}:`, error),
    );
  return () => {
    stopped = true;
    void listening.then(
      (stop) => stop(),
      () => {},
    );
  };
}
