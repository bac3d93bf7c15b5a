// Opens a URL with the system's handler (the host decides which URLs it accepts).
import { invoke } from "./bridge";

export async function openUrl(url: string): Promise<void> {
  await invoke("opener.open", { url });
}
