import {
  checkForUpdate,
  chooseFiles,
  openedFiles,
  downloadAndInstallUpdate,
  exitApp,
  hideWindow,
  isTrayPresent,
  minimizeWindow,
  onTrayStateChanged,
  onFilesDrag,
  onFilesGiven,
  onWindowAway,
  openUrl,
  releaseFiles,
  restartApp,
  showNotification,
  writeClipboardText,
  type Unlisten,
} from "../host";
import { closeAllSessions, closeWebSocket } from "../signalling";
import { startQuickShare } from "../transfer";
import { hostSender } from "../transfer/hostSend";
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

// The window's services as the running page provides them.
export function hostServices(): AppServices {
  return {
    startQuickShare,
    closeWebSocket,
    closeAllSessions: () => {
      closeAllSessions();
      hostSender()?.endShare();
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
    onTrayChanged: (handler) => {
      let stopped = false;
      let changed = false;
      // Listening first, so that no change between the question and its answer is lost.
      const listening = onTrayStateChanged((present) => {
        changed = true;
        if (!stopped) handler(present);
      });
      listening
        .then(() => isTrayPresent())
        .then(
          (present) => {
            if (!stopped && !changed) handler(present);
          },
          (error: unknown) => console.warn("[App] Cannot tell whether there is a tray:", error),
        );
      return () => {
        stopped = true;
        void listening.then(
          (stop) => stop(),
          () => {},
        );
      };
    },
    minimize: minimizeWindow,
    quit: () => exitApp(0),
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
