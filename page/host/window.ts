// The host window that shows this page.
import { invoke, listen, type Unlisten } from "./bridge";

export const WINDOW_FOCUS_CHANGED = "window-focus-changed";
export const WINDOW_AWAY = "window-away";

export async function showWindow(): Promise<void> {
  await invoke("window.show", {});
}

export async function hideWindow(): Promise<void> {
  await invoke("window.hide", {});
}

export async function minimizeWindow(): Promise<void> {
  await invoke("window.minimize", {});
}

export async function setWindowFocus(): Promise<void> {
  await invoke("window.set_focus", {});
}

export async function isWindowVisible(): Promise<boolean> {
  const visible = await invoke("window.is_visible", {});
  if (typeof visible !== "boolean") throw new Error("Window visibility reply is not a boolean");
  return visible;
}

/** Calls `handler` with true when the window gains focus and false when it loses it. */
export function onWindowFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten> {
  return listen(WINDOW_FOCUS_CHANGED, (payload) => {
    if (typeof payload === "boolean") handler(payload);
  });
}

/**
 * Calls `handler` when the user has turned to another application: focus went elsewhere, not
 * to the host's own chooser, and no press or drag that might end on the window is under way.
 */
export function onWindowAway(handler: () => void): Promise<Unlisten> {
  return listen(WINDOW_AWAY, () => handler());
}
