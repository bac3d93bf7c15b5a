// A stand-in for the injected host object, for tests: answers commands through responders
// and delivers events to the page's handler in the order they are emitted.
import type { SkifflyHost } from "../bridge";

export type Responder = (args: Record<string, unknown>) => unknown;

export interface InvokeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeHost implements SkifflyHost {
  readonly calls: InvokeCall[] = [];
  readonly responders = new Map<string, Responder>();
  private handler: ((name: string, payload: unknown) => void) | null = null;

  /** Sets how a command answers: a responder's return value is the reply, a throw the error text. */
  respond(cmd: string, responder: Responder): this {
    this.responders.set(cmd, responder);
    return this;
  }

  invoke(cmd: string, args: object): Promise<unknown> {
    const record = args as Record<string, unknown>;
    this.calls.push({ cmd, args: record });
    const responder = this.responders.get(cmd);
    if (!responder) return Promise.reject(`unknown command ${cmd}`);
    try {
      return Promise.resolve(responder(record)).catch((err: unknown) =>
        Promise.reject(err instanceof Error ? err.message : String(err)),
      );
    } catch (err) {
      return Promise.reject(err instanceof Error ? err.message : String(err));
    }
  }

  setEventHandler(handler: (name: string, payload: unknown) => void): void {
    this.handler = handler;
  }

  get hasEventHandler(): boolean {
    return this.handler !== null;
  }

  emit(name: string, payload: unknown): void {
    this.handler?.(name, payload);
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }
}

/** Installs a new fake host on `window.__skifflyHost` and returns it. */
export function installFakeHost(): FakeHost {
  const host = new FakeHost();
  window.__skifflyHost = host;
  return host;
}
