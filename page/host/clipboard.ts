// The system clipboard, through the host.
import { invoke } from "./bridge";

export async function writeClipboardText(text: string): Promise<void> {
  await invoke("clipboard.write_text", { text });
}

export async function readClipboardText(): Promise<string> {
  const text = await invoke("clipboard.read_text", {});
  if (typeof text !== "string") throw new Error("Clipboard reply is not text");
  return text;
}
