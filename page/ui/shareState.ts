// The window's states; each one shows one panel.
export const ShareState = {
  IDLE: "idle",
  WAITING: "waiting",
  CONNECTING: "connecting",
  TRANSFERRING: "transferring",
  FINISHED: "finished",
  ERROR: "error",
} as const;

export type ShareState = (typeof ShareState)[keyof typeof ShareState];
