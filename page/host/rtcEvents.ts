// Dispatches an event to listeners and to the matching `on…` handler, exactly once, as a
// browser's own peer connection does: some EventTarget implementations (test DOMs) call `on…`
// properties themselves, browsers do not call plain properties of a subclass.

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

/** An EventTarget whose dispatchEvent, from the host or from page code, also calls `on…`. */
export class HandlerEventTarget extends EventTarget {
  override dispatchEvent(event: Event): boolean {
    const result = super.dispatchEvent(event);
    if (platformCallsHandlers) return result;
    const handler = (this as unknown as Record<string, Handler>)["on" + event.type];
    if (typeof handler === "function") handler.call(this, event);
    return result && !event.defaultPrevented;
  }
}
