// Desktop notifications through the web Notification API, which the host routes to the desktop,
// and the host's notifications that ask.
import { invoke } from "./bridge";

/** Shows a notification, asking for permission first when needed; false when it cannot. */
export async function showNotification(title: string, body: string): Promise<boolean> {
  if (typeof Notification === "undefined") return false;
  let permission = Notification.permission;
  if (permission === "default") permission = await Notification.requestPermission();
  if (permission !== "granted") return false;
  new Notification(title, { body });
  return true;
}

/** A notification with a button per choice; resolves with the id of the button pressed. */
export async function askWithNotification(
  title: string,
  body: string,
  actions: readonly { id: string; label: string }[],
): Promise<string> {
  const answer = await invoke("notification.ask", { title, body, actions });
  if (typeof answer !== "string") throw new Error("The answer to a notification is not text");
  return answer;
}
