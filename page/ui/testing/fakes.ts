import { vi } from "vitest";
import type { GivenFiles, HostFile } from "../../host/files";
import type { AppServices, HostFileServices } from "../services";
import type { ShareFile, ShareTransfer } from "../shareFlow";

// A transfer whose hooks the test calls as the recipient's reports would.
export class FakeTransfer implements ShareTransfer {
  onfilebegin?(record: unknown): void;
  onprogress?(progress: { now: number }, record: unknown): void;
  onfilefinished?(record: unknown): void;
  onerror?(error: unknown): void;
  onwaiting?(reason: string): void;
  onresumed?(next: ShareTransfer): void;
  served: readonly ShareFile[] | null = null;

  serveFiles(files: readonly ShareFile[]): void {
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
  /** The connection is lost; the share waits for the recipient. */
  drop(): void {
    this.onwaiting?.("Connection lost");
  }
  /** The recipient is back on `next`, which serves the same files. */
  resume(next: FakeTransfer): void {
    next.served = this.served;
    this.onresumed?.(next);
  }
}

// One started share as the test drives it: its callbacks and the way it completes.
export interface StartedShare {
  onLink: (link: string) => void;
  onConnecting?: () => void;
  complete(transfer: ShareTransfer): void;
  fail(error: unknown): void;
}

// The host's hold of files as a test drives it: each chooser waits for `answer`; `launched`
// are the files the application was started with.
export function fakeHostFiles(launched: GivenFiles | null = null) {
  const choosers: { folder: boolean; answer(given: GivenFiles): void }[] = [];
  const givenHandlers: ((given: GivenFiles) => void)[] = [];
  const dragHandlers: ((over: boolean) => void)[] = [];
  const services = {
    choose: vi.fn(
      (folder: boolean) =>
        new Promise<GivenFiles>((answer) => {
          choosers.push({ folder, answer });
        }),
    ),
    opened: vi.fn(async () => launched),
    release: vi.fn(async () => undefined),
    onGiven: vi.fn((handler: (given: GivenFiles) => void) => {
      givenHandlers.push(handler);
      return () => void givenHandlers.splice(givenHandlers.indexOf(handler), 1);
    }),
    onDrag: vi.fn((handler: (over: boolean) => void) => {
      dragHandlers.push(handler);
      return () => void dragHandlers.splice(dragHandlers.indexOf(handler), 1);
    }),
  } satisfies HostFileServices;
  const give = (given: GivenFiles) => givenHandlers.forEach((handler) => handler(given));
  const drag = (over: boolean) => dragHandlers.forEach((handler) => handler(over));
  return { services, choosers, give, drag, givenHandlers };
}

export function fakeServices({ hostFiles }: { hostFiles?: HostFileServices } = {}) {
  const shares: StartedShare[] = [];
  const trayHandlers: ((present: boolean) => void)[] = [];
  const autostartHandlers: ((enabled: boolean) => void)[] = [];
  const awayHandlers: (() => void)[] = [];
  const services = {
    startQuickShare: vi.fn(
      (onLink: (link: string) => void, onConnecting?: () => void) =>
        new Promise<ShareTransfer>((resolve, reject) => {
          shares.push({ onLink, onConnecting, complete: resolve, fail: reject });
        }),
    ),
    notify: vi.fn(),
    ask: vi.fn(async () => "later"),
    checkUpdate: vi.fn(async () => null),
    downloadAndInstall: vi.fn(async () => undefined),
    restart: vi.fn(async () => undefined),
    closeWebSocket: vi.fn(async () => undefined),
    closeAllSessions: vi.fn(),
    writeClipboard: vi.fn(async () => undefined),
    openUrl: vi.fn(async () => undefined),
    hideWindow: vi.fn(async () => undefined),
    onWindowAway: vi.fn((handler: () => void) => {
      awayHandlers.push(handler);
      return () => {
        awayHandlers.splice(awayHandlers.indexOf(handler), 1);
      };
    }),
    hostFiles,
    onTrayChanged: vi.fn((handler: (present: boolean) => void) => {
      trayHandlers.push(handler);
      return () => {
        trayHandlers.splice(trayHandlers.indexOf(handler), 1);
      };
    }),
    onAutostartChanged: vi.fn((handler: (enabled: boolean) => void) => {
      autostartHandlers.push(handler);
      return () => {
        autostartHandlers.splice(autostartHandlers.indexOf(handler), 1);
      };
    }),
    setAutostart: vi.fn(async (enabled: boolean) => enabled),
    minimize: vi.fn(async () => undefined),
    quit: vi.fn(async () => undefined),
  } satisfies AppServices;
  const away = () => awayHandlers.forEach((handler) => handler());
  const tray = (present: boolean) => trayHandlers.forEach((handler) => handler(present));
  const autostartIs = (enabled: boolean) =>
    autostartHandlers.forEach((handler) => handler(enabled));
  return {
    services,
    shares,
    away,
    awayHandlers,
    tray,
    trayHandlers,
    autostartIs,
    autostartHandlers,
  };
}

export function hostFileOf(handle: string, relativePath: string, size: number): HostFile {
  const name = relativePath.split("/").pop() ?? relativePath;
  return { handle, relativePath, name, size, type: "" };
}

export function fileOf(name: string, size: number): File {
  return new File([new Uint8Array(size)], name);
}
