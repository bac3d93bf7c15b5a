export { invoke, listen, type EventHandler, type SkifflyHost, type Unlisten } from "./bridge";
export { toBytes } from "./bytes";
export { readClipboardText, writeClipboardText } from "./clipboard";
export { showNotification } from "./notification";
export { openUrl } from "./opener";
export {
  WINDOW_FOCUS_CHANGED,
  hideWindow,
  isWindowVisible,
  onWindowFocusChanged,
  setWindowFocus,
  showWindow,
} from "./window";
export {
  TRAY_STATE_CHANGED,
  exitApp,
  getAppVersion,
  isTrayPresent,
  onTrayStateChanged,
  restartApp,
} from "./app";
export { checkForUpdate, downloadAndInstallUpdate, type UpdateInfo } from "./updater";
