// Desktop notifications through the web Notification API, which the host routes to the desktop.

/** Shows a notification, asking for permission first when needed; false when it cannot. */
export async function showNotification(title: string, body: string): Promise<boolean> {
  if (typeof Notification === "undefined") return false;
  let permission = Notification.permission;
  if (permission === "default") permission = await Notification.requestPermission();
  if (permission !== "granted") return false;
  new Notification(title, { body });
  return true;
}
