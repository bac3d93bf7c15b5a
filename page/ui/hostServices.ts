import {
  checkForUpdate,
  downloadAndInstallUpdate,
  exitApp,
  hideWindow,
  isTrayPresent,
  onTrayStateChanged,
  onWindowFocusChanged,
  openUrl,
  restartApp,
  showNotification,
  writeClipboardText,
} from "../host";
import { closeAllSessions, closeWebSocket } from "../signalling";
import { startQuickShare } from "../transfer";
import type { AppServices } from "./services";

// The window's services as the running page provides them.
export function hostServices(): AppServices {
  return {
    startQuickShare,
    closeWebSocket,
    closeAllSessions,
    writeClipboard: writeClipboardText,
    openUrl,
    hideWindow,
    onFocusChanged: (handler) => {
      const listening = onWindowFocusChanged(handler);
      listening.catch((error: unknown) =>
        console.warn("[App] Cannot follow the window's focus:", error),
      );
      return () =>
        void listening.then(
          (stop) => stop(),
          () => {},
        );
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
