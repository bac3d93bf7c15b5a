// Control messages, recipient to sender: UTF-8 JSON with no type byte.
import { utf8, type Bytes } from "./bytes";

export interface Progress {
  now: number;
  max: number;
  done: boolean;
}

export type ControlMessage =
  // `resume`: a resuming recipient's token, the same on every connection of its share.
  | { type: "list"; resume?: string }
  // `offset`: where to start the file, asked only of a sender that resumes.
  | { type: "download"; index: number; offset?: number }
  | ({ type: "progress" } & Progress)
  | { type: "error"; message: string };

// Members in wire order.
export function controlPacket(message: ControlMessage): Bytes {
  switch (message.type) {
    case "list": {
      const { resume } = message;
      return utf8(
        JSON.stringify(resume === undefined ? { type: "list" } : { type: "list", resume }),
      );
    }
    case "download": {
      const { index, offset } = message;
      return utf8(
        JSON.stringify(offset ? { type: "download", index, offset } : { type: "download", index }),
      );
    }
    case "progress": {
      const { now, max, done } = message;
      return utf8(JSON.stringify({ type: "progress", now, max, done }));
    }
    case "error":
      return utf8(JSON.stringify({ type: "error", message: message.message }));
  }
}

// Throws when the text is not JSON; a value without a known `type` is for the caller
// to ignore.
export function parseControlText(text: string): Record<string, unknown> {
  const value: unknown = JSON.parse(text);
  return typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
}

// The text that a recipient's "error" message reports to the sender's owner.
export function remoteErrorText(message: unknown): string {
  if (message === "cancel") return "User canceled";
  if (typeof message === "string" && message !== "") return message;
  return "Remote error";
}
