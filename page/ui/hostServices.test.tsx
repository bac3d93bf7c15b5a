import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { useHostSignallingSocket } from "../adapters/testing/hostSignalling";
import { installFakeHost, type FakeHost } from "../host/testing/fakeHost";
import type { HostSender } from "../transfer/hostSend";
import { App } from "./App";
import { hostServices } from "./hostServices";

// The window's services over the real host contract, with a stand-in host object, and the
// signalling connection on the host's socket as the window's entry wires it.
describe("window services through the host", () => {
  let host: FakeHost;
  let root: HTMLElement;
  const shown: { title: string; body?: string }[] = [];

  beforeEach(async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    shown.length = 0;
    vi.stubGlobal(
      "Notification",
      class {
        static permission = "granted";
        static requestPermission = async () => "granted";
        constructor(title: string, options?: { body?: string }) {
          shown.push({ title, body: options?.body });
        }
      },
    );
    host = installFakeHost();
    host.respond("window.hide", () => null);
    host.respond("ws_close", () => null);
    await useHostSignallingSocket();
    root = document.createElement("div");
    document.body.append(root);
  });

  afterEach(async () => {
    await act(() => {
      render(null, root);
    });
    root.remove();
    delete window.__skifflyHost;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  async function mount() {
    await act(async () => {
      render(<App services={hostServices()} />, root);
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }

  test("the user turning away while idle asks the host to hide the window", async () => {
    host.respond("updater.check", () => null);
    await mount();
    // Focus alone is not enough: it may have gone to the host's own chooser.
    await act(() => host.emit("window-focus-changed", false));
    expect(host.callsOf("window.hide")).toHaveLength(0);
    await act(() => host.emit("window-away", null));
    expect(host.callsOf("window.hide")).toEqual([{}]);
  });

  test("Files and Folder ask the host's chooser; a cancelled one leaves the drop zone", async () => {
    host.respond("updater.check", () => null);
    host.respond("files.choose", () => ({ files: [], errors: [] }));
    await mount();
    for (const label of ["Files", "Folder"]) {
      const button = [...root.querySelectorAll("button")].find((b) => b.textContent === label);
      await act(async () => {
        button!.click();
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    }
    expect(host.callsOf("files.choose")).toEqual([{ folder: false }, { folder: true }]);
    expect(root.querySelector(".dropzone")).not.toBeNull();
  });

  test("an empty folder dropped on the window shows the host's message", async () => {
    host.respond("updater.check", () => null);
    host.respond("files.release", () => null);
    await mount();
    await act(() => host.emit("files-dropped", { files: [], errors: ['The folder "e" is empty'] }));
    expect(root.querySelector(".error-message")?.textContent).toBe('The folder "e" is empty');
    expect(host.callsOf("files.release")).toEqual([{}]);
  });

  test("a newer release is asked about with Install and Later; Later leaves it", async () => {
    host.respond("updater.check", () => ({ version: "1.0.5", date: null, body: null }));
    host.respond("notification.ask", () => "later");
    await mount();
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(host.callsOf("notification.ask")).toEqual([
      {
        title: "Update Available",
        body: "Version 1.0.5 is available.",
        actions: [
          { id: "install", label: "Install" },
          { id: "later", label: "Later" },
        ],
      },
    ]);
    expect(shown).toEqual([]);
    expect(host.calls.map((call) => call.cmd)).not.toContain("updater.download_and_install");
  });

  test("where the host cannot ask, a newer release is announced on the desktop, installed, and the host restarts", async () => {
    host.respond("updater.check", () => ({ version: "1.0.5", date: null, body: null }));
    host.respond("notification.ask", () => {
      throw new Error("no application on the session bus to hear the answer");
    });
    host.respond("updater.download_and_install", () => null);
    host.respond("process.restart", () => null);
    await mount();
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(shown).toEqual([
      { title: "Update Available", body: "Version 1.0.5 is available. Click to download." },
    ]);
    expect(
      host.calls.map((call) => call.cmd).filter((cmd) => /^(updater|process)\./.test(cmd)),
    ).toEqual(["updater.check", "updater.download_and_install", "process.restart"]);
  });

  test("a failed update check is logged as a warning and the window stays", async () => {
    host.respond("updater.check", () => {
      throw new Error("Could not fetch a valid release JSON from the remote");
    });
    await mount();
    await vi.waitFor(() =>
      expect(console.warn).toHaveBeenCalledWith("[App] Update check failed:", expect.any(Error)),
    );
    expect(host.callsOf("updater.download_and_install")).toHaveLength(0);
    expect(root.querySelector(".dropzone")).not.toBeNull();
  });

  test("without a tray host the window offers Quit, which ends the host with 0", async () => {
    host.respond("updater.check", () => null);
    host.respond("app.tray_state", () => ({ present: false }));
    host.respond("process.exit", () => null);
    await mount();
    const quit = () => root.querySelector<HTMLButtonElement>(".header button.quit");
    await vi.waitFor(() => expect(quit()).not.toBeNull());
    await act(() => quit()!.click());
    expect(host.callsOf("process.exit")).toEqual([{ code: 0 }]);
    // A tray host that appears later takes Quit over.
    await act(() => host.emit("tray-state-changed", { present: true }));
    expect(quit()).toBeNull();
  });

  test("a tray change that arrives before the host's answer is not undone by it", async () => {
    host.respond("updater.check", () => null);
    let answer: (reply: unknown) => void = () => {};
    host.respond("app.tray_state", () => new Promise((resolve) => (answer = resolve)));
    await mount();
    await act(() => host.emit("tray-state-changed", { present: false }));
    await act(async () => {
      answer({ present: true });
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(root.querySelector(".header button.quit")).not.toBeNull();
  });

  test("going away closes the signalling connection and stops following focus", async () => {
    host.respond("updater.check", () => null);
    await mount();
    await act(() => {
      render(null, root);
    });
    expect(host.callsOf("ws_close")).toEqual([{ id: "main" }]);
    await act(() => host.emit("window-away", null));
    expect(host.callsOf("window.hide")).toHaveLength(0);
  });

  test("the host's sender ends its share when the sessions close and when the next share starts", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let ended = 0;
    const sender: HostSender = {
      send: () => {
        throw new Error("Nothing is sent here");
      },
      endShare: () => void ended++,
    };
    const services = hostServices(sender);
    services.closeAllSessions();
    expect(ended).toBe(1);
    // The host answers no ws_connect here: the share fails once it has ended the last one.
    await expect(services.startQuickShare(() => {})).rejects.toThrow("unreachable");
    expect(ended).toBe(2);
  });
});
