// A stream that takes one chunk at a time from a writer and hands it to its reader: `write`
// resolves once the reader has taken the chunk, so nothing piles up between the two.

export interface HandOff {
  readonly stream: ReadableStream<Uint8Array>;
  write(chunk: Uint8Array): Promise<void>;
  close(): void;
  error(reason: Error): void;
}

export function handOff(): HandOff {
  let waiting: { chunk: Uint8Array; taken: () => void; refused: (e: Error) => void } | undefined;
  let ended = false;
  let failed: Error | undefined;
  let wake: (() => void) | undefined;
  const stop = (reason: Error) => {
    failed = reason;
    waiting?.refused(reason);
    waiting = undefined;
    wake?.();
  };
  const stream = new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        while (!waiting && !ended && !failed) {
          await new Promise<void>((resolve) => (wake = resolve));
        }
        if (failed) {
          controller.error(failed as Error);
        } else if (waiting) {
          controller.enqueue(waiting.chunk);
          const { taken } = waiting;
          waiting = undefined;
          taken();
        } else {
          controller.close();
        }
      },
      cancel(reason) {
        stop(reason instanceof Error ? reason : new Error(String(reason)));
      },
    },
    { highWaterMark: 0 },
  );
  return {
    stream,
    write(chunk) {
      if (failed) return Promise.reject(failed);
      return new Promise<void>((taken, refused) => {
        waiting = { chunk, taken, refused };
        wake?.();
      });
    },
    close() {
      ended = true;
      wake?.();
    },
    error: stop,
  };
}
