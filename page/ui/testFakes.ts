import { vi } from "vitest";
import type { AppServices } from "./services";
import type { ShareTransfer } from "./shareFlow";

// A transfer whose hooks the test calls as the recipient's reports would.
export class FakeTransfer implements ShareTransfer {
  onfilebegin?(record: unknown): void;
  onprogress?(progress: { now: number }, record: unknown): void;
  onfilefinished?(record: unknown): void;
  onerror?(error: unknown): void;
  served: File[] | null = null;

  serveFiles(files: File[]): void {
    this.served = files;
  }

  begin(): void {
    this.onfilebegin?.({});
  }
  report(now: number, done = false): void {
    this.onprogress?.({ now }, {});
    if (done) this.onfilefinished?.({});
  }
  fail(error: unknown): void {
    this.onerror?.(error);
  }
}

// One started share as the test drives it: its callbacks and the way it completes.
export interface StartedShare {
  onLink: (link: string) => void;
  onConnecting?: () => void;
  complete(transfer: ShareTransfer): void;
  fail(error: unknown): void;
}

export function fakeServices() {
  const shares: StartedShare[] = [];
  const focusHandlers: ((focused: boolean) => void)[] = [];
  const trayHandlers: ((present: boolean) => void)[] = [];
  const services = {
    startQuickShare: vi.fn(
      (onLink: (link: string) => void, onConnecting?: () => void) =>
        new Promise<ShareTransfer>((resolve, reject) => {
          shares.push({ onLink, onConnecting, complete: resolve, fail: reject });
        }),
    ),
    notify: vi.fn(),
    checkUpdate: vi.fn(async () => null),
    downloadAndInstall: vi.fn(async () => undefined),
    restart: vi.fn(async () => undefined),
    closeWebSocket: vi.fn(async () => undefined),
    closeAllSessions: vi.fn(),
    writeClipboard: vi.fn(async () => undefined),
    openUrl: vi.fn(async () => undefined),
    hideWindow: vi.fn(async () => undefined),
    onFocusChanged: vi.fn((handler: (focused: boolean) => void) => {
      focusHandlers.push(handler);
      return () => {
        focusHandlers.splice(focusHandlers.indexOf(handler), 1);
      };
    }),
    onTrayChanged: vi.fn((handler: (present: boolean) => void) => {
      trayHandlers.push(handler);
      return () => {
        trayHandlers.splice(trayHandlers.indexOf(handler), 1);
      };
    }),
    quit: vi.fn(async () => undefined),
  } satisfies AppServices;
  const focus = (focused: boolean) => focusHandlers.forEach((handler) => handler(focused));
  const tray = (present: boolean) => trayHandlers.forEach((handler) => handler(present));
  return { services, shares, focus, focusHandlers, tray, trayHandlers };
}

export function fileOf(name: string, size: number): File {
  return new File([new Uint8Array(size)], name);
}
