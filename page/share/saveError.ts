// A failure to save what arrived, as opposed to a failure of the sender or the connection: its
// text is what the recipient reads and what the sender is told.

export class SaveError extends Error {
  override name = "SaveError";
}

/** The sentence for a failure to save `fileName`. */
export function saveErrorFor(error: unknown, fileName: string): SaveError {
  if (error instanceof SaveError) return error;
  const { name, message } = (error ?? {}) as { name?: unknown; message?: unknown };
  if (name === "QuotaExceededError" || /quota|space|full/i.test(String(message))) {
    return new SaveError(
      `There is no room left to save ${fileName}: the browser's storage for this page is full.`,
      { cause: error },
    );
  }
  const why = typeof message === "string" && message !== "" ? message : String(error);
  return new SaveError(`${fileName} could not be saved: ${why}`, { cause: error });
}
