export { invoke, listen, type EventHandler, type SkifflyHost, type Unlisten } from "./bridge";
export { toBytes } from "./bytes";
export { readClipboardText, writeClipboardText } from "./clipboard";
export { askWithNotification, showNotification } from "./notification";
export { openUrl } from "./opener";
export {
  FILES_CHOSEN,
  FILES_DRAG,
  FILES_DROPPED,
  chooseFiles,
  openedFiles,
  givenFilesOf,
  onFilesDrag,
  onFilesGiven,
  releaseFiles,
  type GivenFiles,
} from "./files";
export {
  WINDOW_AWAY,
  WINDOW_FOCUS_CHANGED,
  hideWindow,
  isWindowVisible,
  minimizeWindow,
  onWindowAway,
  onWindowFocusChanged,
  setWindowFocus,
  showWindow,
} from "./window";
export {
  AUTOSTART_CHANGED,
  TRAY_STATE_CHANGED,
  exitApp,
  getAppVersion,
  isAutostartOn,
  isTrayPresent,
  onAutostartChanged,
  onTrayStateChanged,
  setAutostart,
  restartApp,
} from "./app";
export { checkForUpdate, downloadAndInstallUpdate, type UpdateInfo } from "./updater";
