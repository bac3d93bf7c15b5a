import { afterEach, describe, expect, test, vi } from "vitest";
import { exitApp, getAppVersion, isTrayPresent, onTrayStateChanged, restartApp } from "./app";
import { readClipboardText, writeClipboardText } from "./clipboard";
import { installFakeHost } from "./testing/fakeHost";
import { showNotification } from "./notification";
import { openUrl } from "./opener";
import { checkForUpdate, downloadAndInstallUpdate } from "./updater";
import {
  hideWindow,
  isWindowVisible,
  minimizeWindow,
  onWindowFocusChanged,
  setWindowFocus,
  showWindow,
} from "./window";

afterEach(() => {
  delete window.__skifflyHost;
  vi.unstubAllGlobals();
});

describe("host services", () => {
  test.each([
    ["copy text", () => writeClipboardText("link"), "clipboard.write_text", { text: "link" }],
    ["open a URL", () => openUrl("mailto:x"), "opener.open", { url: "mailto:x" }],
    ["show the window", () => showWindow(), "window.show", {}],
    ["hide the window", () => hideWindow(), "window.hide", {}],
    ["minimise the window", () => minimizeWindow(), "window.minimize", {}],
    ["focus the window", () => setWindowFocus(), "window.set_focus", {}],
    ["install the update", () => downloadAndInstallUpdate(), "updater.download_and_install", {}],
    ["restart", () => restartApp(), "process.restart", {}],
    ["exit", () => exitApp(3), "process.exit", { code: 3 }],
  ])("%s requests its command", async (_name, call, cmd, args) => {
    const host = installFakeHost().respond(cmd, () => null);
    await expect(call()).resolves.toBeUndefined();
    expect(host.calls).toEqual([{ cmd, args }]);
  });

  test("replies are handed back as their types", async () => {
    installFakeHost()
      .respond("clipboard.read_text", () => "pasted")
      .respond("window.is_visible", () => true)
      .respond("app.version", () => "1.0.4");
    expect(await readClipboardText()).toBe("pasted");
    expect(await isWindowVisible()).toBe(true);
    expect(await getAppVersion()).toBe("1.0.4");
  });

  test("a reply of the wrong type is an error, not a value", async () => {
    installFakeHost()
      .respond("window.is_visible", () => "yes")
      .respond("app.version", () => null);
    await expect(isWindowVisible()).rejects.toThrow("not a boolean");
    await expect(getAppVersion()).rejects.toThrow("not text");
  });

  test("a service the host refuses rejects with the host's text", async () => {
    installFakeHost().respond("opener.open", () => {
      throw new Error("opener.open not allowed by ACL");
    });
    await expect(openUrl("file:///etc/passwd")).rejects.toThrow("opener.open not allowed by ACL");
  });

  test("the update check gives null when current and the release when newer", async () => {
    const host = installFakeHost().respond("updater.check", () => null);
    expect(await checkForUpdate()).toBeNull();
    host.respond("updater.check", () => ({ version: "1.1.0", date: "2026-12-01", body: 5 }));
    expect(await checkForUpdate()).toEqual({ version: "1.1.0", date: "2026-12-01", body: null });
    host.respond("updater.check", () => ({ date: "x" }));
    await expect(checkForUpdate()).rejects.toThrow("no version");
  });

  test("focus changes reach the handler as booleans until it is removed", async () => {
    const host = installFakeHost();
    const seen: boolean[] = [];
    const unlisten = await onWindowFocusChanged((focused) => seen.push(focused));
    host.emit("window-focus-changed", true);
    host.emit("window-focus-changed", false);
    host.emit("window-focus-changed", "odd");
    unlisten();
    host.emit("window-focus-changed", true);
    expect(seen).toEqual([true, false]);
  });
});

describe("tray state", () => {
  test("the host's answer says whether a tray host shows the icon", async () => {
    const host = installFakeHost().respond("app.tray_state", () => ({ present: false }));
    expect(await isTrayPresent()).toBe(false);
    host.respond("app.tray_state", () => ({ present: true }));
    expect(await isTrayPresent()).toBe(true);
    expect(host.callsOf("app.tray_state")).toEqual([{}, {}]);
  });

  test.each([[null], [true], [{}], [{ present: "no" }]])(
    "an answer without a present flag (%j) is an error",
    async (reply) => {
      installFakeHost().respond("app.tray_state", () => reply);
      await expect(isTrayPresent()).rejects.toThrow("no present flag");
    },
  );

  test("changes reach the handler until it is removed; malformed ones are skipped", async () => {
    const host = installFakeHost();
    const seen: boolean[] = [];
    const unlisten = await onTrayStateChanged((present) => seen.push(present));
    host.emit("tray-state-changed", { present: true });
    host.emit("tray-state-changed", true);
    host.emit("window-focus-changed", false);
    host.emit("tray-state-changed", { present: false });
    unlisten();
    host.emit("tray-state-changed", { present: true });
    expect(seen).toEqual([true, false]);
  });
});

describe("notifications", () => {
  function stubNotification(permission: NotificationPermission, answer: NotificationPermission) {
    const shown: { title: string; body?: string }[] = [];
    const requestPermission = vi.fn(async () => answer);
    class StubNotification {
      static permission = permission;
      static requestPermission = requestPermission;
      constructor(title: string, options?: NotificationOptions) {
        shown.push({ title, body: options?.body });
      }
    }
    vi.stubGlobal("Notification", StubNotification);
    return { shown, requestPermission };
  }

  test.each([
    ["granted", "granted", true, 0],
    ["default then granted", "granted", true, 1],
    ["default then denied", "denied", false, 1],
    ["denied", "denied", false, 0],
  ] as const)("permission %s", async (name, answer, expectShown, requests) => {
    const permission = name.startsWith("default") ? "default" : (name as NotificationPermission);
    const stub = stubNotification(permission, answer);
    const shown = await showNotification("Transfer Complete", "All files sent");
    expect(shown).toBe(expectShown);
    expect(stub.requestPermission).toHaveBeenCalledTimes(requests);
    expect(stub.shown).toEqual(
      expectShown ? [{ title: "Transfer Complete", body: "All files sent" }] : [],
    );
  });
});
