// Some engines write a view's whole underlying buffer instead of the view's own bytes: what is
// handed to storage, a worker or a stream is therefore always an array of its own.

/** `view` itself when it spans its whole buffer, otherwise a copy of just its bytes. */
export function exactBytes(view: Uint8Array): Uint8Array<ArrayBuffer> {
  const whole =
    view.byteOffset === 0 &&
    view.byteLength === view.buffer.byteLength &&
    view.buffer instanceof ArrayBuffer;
  return whole ? (view as Uint8Array<ArrayBuffer>) : view.slice();
}
