import {
  checkForUpdate,
  downloadAndInstallUpdate,
  hideWindow,
  onWindowFocusChanged,
  openUrl,
  restartApp,
  showNotification,
  writeClipboardText,
} from "../host";
import { closeAllSessions, closeWebSocket } from "../signalling";
import { startQuickShare } from "../transfer";
import { hostSender } from "../transfer/hostSend";
import type { AppServices } from "./services";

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
