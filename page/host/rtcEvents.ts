// Dispatches an event to listeners and to the matching `on…` handler, exactly once: some
// EventTarget implementations (test DOMs) call `on…` properties themselves, browsers do not.

function dispatchCallsHandlers(): boolean {
  let called = false;
  class Probe extends EventTarget {
    onprobe = () => {
      called = true;
    };
  }
  new Probe().dispatchEvent(new Event("probe"));
  return called;
}

const platformCallsHandlers = dispatchCallsHandlers();

type Handler = ((this: unknown, event: Event) => unknown) | null;

export function fire(target: EventTarget, event: Event): void {
  target.dispatchEvent(event);
  if (platformCallsHandlers) return;
  const handler = (target as unknown as Record<string, Handler>)["on" + event.type];
  if (typeof handler === "function") handler.call(target, event);
}
