import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { App } from "./App";
import { PROGRESS_PACE_MS } from "./progressPace";
import { FakeTransfer, fakeHostFiles, fakeServices, fileOf, hostFileOf } from "./testing/fakes";

const LINK = "https://skiffly.app/quick#q1W2e3R4t5Y6u7I8o9P0a-S_dFgHjKlZxCvBnMqWeRt,0a1b2c3d,R";

let root: HTMLElement;
let fake: ReturnType<typeof fakeServices>;

async function mount(options: Parameters<typeof fakeServices>[0] = {}) {
  fake = fakeServices(options);
  await act(() => {
    render(<App services={fake.services} />, root);
  });
}

async function unmount() {
  await act(() => {
    render(null, root);
  });
}

const $ = (selector: string) => root.querySelector<HTMLElement>(selector);
const $$ = (selector: string) => [...root.querySelectorAll<HTMLElement>(selector)];
const text = (selector: string) => $(selector)?.textContent ?? null;

function button(label: string): HTMLButtonElement {
  const found = $$("button").find((b) => b.textContent === label);
  if (!found) throw new Error(`no button ${label}`);
  return found as HTMLButtonElement;
}

async function click(label: string) {
  await act(async () => {
    button(label).click();
  });
}

async function dispatch(target: Element, type: string, files?: File[]) {
  const event = new Event(type, { bubbles: true, cancelable: true });
  if (files) Object.defineProperty(event, "dataTransfer", { value: { files } });
  await act(async () => {
    target.dispatchEvent(event);
  });
  return event;
}

async function drop(files: File[]) {
  return dispatch($(".dropzone")!, "drop", files);
}

// Lets the share's awaited steps run and the window render.
async function settle(step?: () => void) {
  await act(async () => {
    step?.();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

// As settle, and then the time that progress and "Sent!" take to reach the screen.
async function settleShown(step?: () => void) {
  await settle(step);
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, PROGRESS_PACE_MS + 20));
  });
}

async function startTransfer(files: File[]) {
  await drop(files);
  await settle(() => fake.shares[0].onLink(LINK));
  const transfer = new FakeTransfer();
  await settle(() => fake.shares[0].complete(transfer));
  return transfer;
}

// Browsers have these handler slots; the test DOM lacks them, and without them the
// renderer would listen under a differently cased event name.
beforeAll(() => {
  for (const slot of ["ondragover", "ondragleave", "ondrop"]) {
    if (!(slot in HTMLElement.prototype)) {
      Object.defineProperty(HTMLElement.prototype, slot, {
        value: null,
        writable: true,
        configurable: true,
      });
    }
  }
});

beforeEach(async () => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  root = document.createElement("div");
  root.id = "root";
  document.body.append(root);
  await mount();
});

afterEach(async () => {
  await unmount();
  root.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("idle window", () => {
  test("shows the frame with the two hidden choosers and the drop zone", () => {
    expect(root.firstElementChild!.className).toBe("app");
    expect($(".app > header.header > h1.logo")!.textContent).toBe("Skiffly");
    expect(text("h1.logo > span.accent")).toBe("ly");
    const main = $(".app > main.main")!;
    const [files, folder, panel] = [...main.children] as HTMLElement[];
    expect(files.tagName).toBe("INPUT");
    expect(files.getAttribute("type")).toBe("file");
    expect(files.hasAttribute("multiple")).toBe(true);
    expect(files.hidden).toBe(true);
    expect(folder.id).toBe("folderInput");
    expect(folder.getAttribute("type")).toBe("file");
    expect(folder.getAttribute("webkitdirectory")).toBe("");
    expect(folder.getAttribute("directory")).toBe("");
    expect(folder.hidden).toBe(true);
    expect(panel.className).toBe("dropzone");
    expect(text(".app > footer.footer > p")).toBe("End-to-end encrypted • Peer-to-peer");
  });

  test("the drop zone holds the icon, the prompt and the two browse buttons", () => {
    const svg = $(".dropzone > .drop-content > .drop-target > .drop-icon > svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(svg.getAttribute("fill")).toBe("none");
    expect(svg.getAttribute("stroke")).toBe("currentColor");
    expect(svg.getAttribute("stroke-width")).toBe("1.5");
    expect([...svg.querySelectorAll("path")].map((p) => p.getAttribute("d"))).toEqual([
      "M12 16V4m0 0l-4 4m4-4l4 4",
      "M3 16v2a2 2 0 002 2h14a2 2 0 002-2v-2",
    ]);
    expect(text(".drop-target > .drop-text")).toBe("Drop files here to share");
    // The icon is decoration: the button is named by its text alone.
    expect($(".drop-icon")!.getAttribute("aria-hidden")).toBe("true");
    expect($$(".browse-options > *").map((e) => [e.className, e.textContent])).toEqual([
      ["browse-btn", "Files"],
      ["browse-divider", "or"],
      ["browse-btn", "Folder"],
    ]);
  });

  test("dragging files over the drop zone marks it until they leave", async () => {
    const over = await dispatch($(".dropzone")!, "dragover");
    expect(over.defaultPrevented).toBe(true);
    expect($(".dropzone")!.className).toBe("dropzone drag-over");
    await dispatch($(".dropzone")!, "dragleave");
    expect($(".dropzone")!.className).toBe("dropzone");
  });

  test("a drop without files starts nothing", async () => {
    await dispatch($(".dropzone")!, "dragover");
    const event = await drop([]);
    expect(event.defaultPrevented).toBe(true);
    expect(fake.services.startQuickShare).not.toHaveBeenCalled();
    expect($(".dropzone")!.className).toBe("dropzone");
  });

  test("Files and Folder open their choosers, and a chosen folder starts a share", async () => {
    const clicked: string[] = [];
    vi.spyOn(HTMLInputElement.prototype, "click").mockImplementation(function (
      this: HTMLInputElement,
    ) {
      clicked.push(this.id || "files");
    });
    await click("Files");
    await click("Folder");
    expect(clicked).toEqual(["files", "folderInput"]);

    const folder = $("#folderInput") as HTMLInputElement;
    const chosen = [fileOf("a.txt", 3), fileOf("b.txt", 4)];
    chosen.forEach((file) =>
      Object.defineProperty(file, "webkitRelativePath", { value: `album/${file.name}` }),
    );
    Object.defineProperty(folder, "files", { value: chosen, configurable: true });
    await dispatch(folder, "change");
    expect(fake.services.startQuickShare).toHaveBeenCalledTimes(1);
    expect($$(".file-name").map((e) => e.textContent)).toEqual(["album/a.txt", "album/b.txt"]);

    // The files are served as the chooser gave them, paths inside the folder included.
    const transfer = new FakeTransfer();
    await settle(() => fake.shares[0].complete(transfer));
    expect(transfer.served).toEqual(chosen);
    expect((transfer.served as File[]).map((file) => file.webkitRelativePath)).toEqual([
      "album/a.txt",
      "album/b.txt",
    ]);
  });

  test("a chooser closed without a choice starts nothing", async () => {
    const files = $("main > input") as HTMLInputElement;
    Object.defineProperty(files, "files", { value: [], configurable: true });
    await dispatch(files, "change");
    expect(fake.services.startQuickShare).not.toHaveBeenCalled();
    expect($(".dropzone")).not.toBeNull();
  });
});

describe("share panel", () => {
  test("waits for the link, then shows it without the scheme with its QR code", async () => {
    await drop([fileOf("notes.txt", 1280), fileOf("photo.jpg", 2048)]);
    expect(fake.services.startQuickShare).toHaveBeenCalledTimes(1);
    expect(text(".share-panel > .qr-container > .qr-loading > p")).toBe("Generating link...");
    expect($(".qr-loading > .spinner")).not.toBeNull();
    expect(text(".share-info > p.share-status")).toBe(" Waiting for recipient");
    expect($(".share-status > span")!.className).toBe("pulse green");
    expect($$(".file-list > .file-item").map((e) => e.textContent)).toEqual([
      "notes.txt1.3 kB",
      "photo.jpg2.0 kB",
    ]);
    expect($(".share-link")).toBeNull();
    expect($(".share-actions")).toBeNull();
    expect(button("Cancel").className).toBe("btn-text");

    await settle(() => fake.shares[0].onLink(LINK));
    expect($(".qr-loading")).toBeNull();
    expect($(".qr-container > svg")!.getAttribute("width")).toBe("180");
    expect(text(".share-link > span.link-text")).toBe(LINK.slice("https://".length));
    expect($$(".share-info > *").map((e) => e.className)).toEqual([
      "share-status",
      "file-list",
      "share-link",
      "share-actions",
      "btn-text",
    ]);
    expect(button("Copy Link").className).toBe("btn btn-primary");
    expect(button("Email").className).toBe("btn btn-secondary");

    await settle(() => fake.shares[0].onConnecting?.());
    expect(text(".share-status")).toBe(" Connecting...");
    expect($(".share-status > span")!.className).toBe("pulse orange");
    expect(text(".link-text")).toBe(LINK.slice("https://".length));
  });

  test("Copy Link puts the link on the clipboard and reads Copied! for 2000 ms", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await drop([fileOf("a.txt", 1)]);
    await act(async () => {
      fake.shares[0].onLink(LINK);
    });
    await click("Copy Link");
    expect(fake.services.writeClipboard).toHaveBeenCalledExactlyOnceWith(LINK);
    expect($(".btn-primary")!.textContent).toBe("Copied!");
    await act(() => {
      vi.advanceTimersByTime(1999);
    });
    expect($(".btn-primary")!.textContent).toBe("Copied!");
    await act(() => {
      vi.advanceTimersByTime(1);
    });
    expect($(".btn-primary")!.textContent).toBe("Copy Link");
  });

  test("a copy that completes after Cancel does not mark the next share's link copied", async () => {
    await drop([fileOf("a.txt", 1)]);
    await settle(() => fake.shares[0].onLink(LINK));
    let finishCopy = () => {};
    fake.services.writeClipboard.mockImplementationOnce(
      () => new Promise<undefined>((resolve) => (finishCopy = () => resolve(undefined))),
    );
    await click("Copy Link");
    await click("Cancel");
    await drop([fileOf("b.txt", 1)]);
    await settle(() => fake.shares[1].onLink(LINK));
    await settle(finishCopy);
    expect($(".btn-primary")!.textContent).toBe("Copy Link");
  });

  test("a failed copy is only logged", async () => {
    await drop([fileOf("a.txt", 1)]);
    await settle(() => fake.shares[0].onLink(LINK));
    const failure = new Error("clipboard unavailable");
    fake.services.writeClipboard.mockRejectedValueOnce(failure);
    await click("Copy Link");
    await settle();
    expect(console.error).toHaveBeenCalledWith("Copy failed:", failure);
    expect($(".btn-primary")!.textContent).toBe("Copy Link");
  });

  test("Email opens an addressee-less draft with the link", async () => {
    await drop([fileOf("a.txt", 1)]);
    await settle(() => fake.shares[0].onLink(LINK));
    await click("Email");
    expect(fake.services.openUrl).toHaveBeenCalledExactlyOnceWith(
      "mailto:?subject=File%20shared%20with%20you&body=" +
        encodeURIComponent(`Download your file here: ${LINK}`),
    );
  });
});

describe("transfer and result panels", () => {
  test("before any report the ring shows 0% and 0 B / 0 B", async () => {
    await startTransfer([fileOf("a.txt", 100), fileOf("b.txt", 300)]);
    expect(text(".transfer-panel > .progress-ring > span.progress-text")).toBe("0%");
    expect($(".progress-bar")!.getAttribute("stroke-dasharray")).toBe("0 283");
    expect(text(".transfer-panel > p.transfer-status")).toBe(
      "Waiting for the recipient to start the download...",
    );
    expect(text(".transfer-panel > p.transfer-info")).toBe("0 B / 0 B");
    expect($$(".transfer-panel > *").map((e) => e.className)).toEqual([
      "progress-ring",
      "transfer-status",
      "file-list",
      "transfer-info",
      "transfer-rate",
      "btn-text",
    ]);
    // No rate until it means something.
    expect(text(".transfer-panel > p.transfer-rate")).toBe("");
  });

  test("a lost connection keeps the ring and the marks and says the window waits; the recipient's return goes on sending", async () => {
    const transfer = await startTransfer([fileOf("a.txt", 100), fileOf("b.txt", 300)]);
    await settleShown(() => {
      transfer.begin();
      transfer.report(100, true);
      transfer.begin();
      transfer.report(150);
    });
    expect(text(".transfer-status")).toBe("Sending...");
    await settleShown(() => transfer.drop());
    expect(text(".transfer-status")).toBe(
      "Connection lost. Waiting for the recipient to come back...",
    );
    expect(text(".progress-text")).toBe("63%");
    expect($$(".file-list > div").map((e) => e.className)).toEqual([
      "file-item done",
      "file-item active",
    ]);
    expect(text(".transfer-rate")).toBe("");
    expect($$("button").map((b) => b.textContent)).toEqual(["Cancel"]);
    const back = new FakeTransfer();
    await settleShown(() => {
      transfer.resume(back);
      back.begin();
      back.report(200);
    });
    expect(text(".transfer-status")).toBe("Sending...");
    expect(text(".progress-text")).toBe("75%");
  });

  test("150 bytes of the second file after the first reads 250 B / 400 B at 63%", async () => {
    const transfer = await startTransfer([fileOf("a.txt", 100), fileOf("b.txt", 300)]);
    await settleShown(() => {
      transfer.begin();
      transfer.report(100, true);
      transfer.begin();
      transfer.report(150);
    });
    expect(text(".progress-text")).toBe("63%");
    expect(text(".transfer-info")).toBe("250 B / 400 B");
    // What a screen reader gets of the ring.
    const ring = $(".progress-ring")!;
    expect(ring.getAttribute("role")).toBe("progressbar");
    expect(ring.getAttribute("aria-valuenow")).toBe("63");
    expect(ring.getAttribute("aria-valuetext")).toBe("63%, 250 B of 400 B");
    expect($(".progress-bar")!.getAttribute("stroke-dasharray")).toBe("178.29 283");
    const circles = $$(".progress-ring > svg > circle");
    // From 0 % to 63 %: the fill glides there.
    expect(circles.map((c) => c.getAttribute("class"))).toEqual([
      "progress-bg",
      "progress-bar gliding",
    ]);
    expect(circles.every((c) => c.getAttribute("r") === "45")).toBe(true);
    expect($$(".file-list > div").map((e) => e.className)).toEqual([
      "file-item done",
      "file-item active",
    ]);
  });

  test.each([
    [10, 11, "progress-bar"],
    [10, 13, "progress-bar"],
    [10, 14, "progress-bar gliding"],
    [10, 10, "progress-bar"],
  ])("from %i%% to %i%% the ring's fill is drawn as %j", async (from, to, drawn) => {
    const transfer = await startTransfer([fileOf("a.bin", 100)]);
    await settleShown(() => {
      transfer.begin();
      transfer.report(from);
    });
    await settleShown(() => transfer.report(to));
    expect(text(".progress-text")).toBe(`${to}%`);
    expect($(".progress-bar")!.getAttribute("class")).toBe(drawn);
  });

  test("a share of empty files stays at 0% until it is sent", async () => {
    const transfer = await startTransfer([fileOf("a", 0), fileOf("b", 0)]);
    await settleShown(() => transfer.report(0, true));
    expect(text(".progress-text")).toBe("0%");
    expect(text(".transfer-info")).toBe("0 B / 0 B");
    await settleShown(() => transfer.report(0, true));
    expect(text(".success-title")).toBe("Sent!");
  });

  test.each([
    [1, "1 file transferred", "1 file sent"],
    [3, "3 files transferred", "3 files sent"],
  ])("%i finished file(s) read %j and notify %j", async (count, subtitle, body) => {
    const files = Array.from({ length: count }, (_, i) => fileOf(`f${i}`, 10));
    const transfer = await startTransfer(files);
    await settleShown(() => files.forEach(() => transfer.report(10, true)));
    expect(text(".success-panel > .success-icon")).toBe("✓");
    expect(text(".success-panel > [role=status] > p.success-title")).toBe("Sent!");
    expect(text(".success-panel > [role=status] > p.success-subtitle")).toBe(subtitle);
    expect(button("Share More").className).toBe("btn btn-primary");
    expect(fake.services.notify).toHaveBeenCalledExactlyOnceWith("Transfer Complete", body);
  });

  test("a failed start shows its message, and Try Again goes back to the drop zone", async () => {
    await drop([fileOf("a.txt", 1)]);
    await settle(() =>
      fake.shares[0].fail(new Error("Connection timeout - signaling server unreachable")),
    );
    expect(text(".error-panel > .error-icon")).toBe("!");
    expect(text(".error-panel > [role=alert] > p.error-title")).toBe("Failed");
    expect(text(".error-panel > [role=alert] > p.error-message")).toBe(
      "Connection timeout - signaling server unreachable",
    );
    await click("Try Again");
    expect($(".dropzone")).not.toBeNull();
    expect(fake.services.closeWebSocket).toHaveBeenCalled();
  });

  test("a transfer error without a message shows Connection lost", async () => {
    const transfer = await startTransfer([fileOf("a.txt", 1)]);
    await settle(() => transfer.fail(new Event("close")));
    expect(text(".error-message")).toBe("Connection lost");
  });
});

describe("the keyboard", () => {
  const focused = () => document.activeElement?.textContent ?? null;
  const escape = () =>
    act(async () => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });

  test("each screen's main action takes the focus as it appears", async () => {
    await settle();
    expect(focused()).toBe("Drop files here to share");
    await drop([fileOf("a.txt", 1)]);
    await settle();
    expect(focused()).toBe("Cancel");
    await settle(() => fake.shares[0].onLink("https://example.test/quick#abc"));
    await settle();
    expect(focused()).toBe("Copy Link");
    const transfer = new FakeTransfer();
    await settle(() => fake.shares[0].complete(transfer));
    await settle(() => transfer.begin());
    await settle();
    expect(focused()).toBe("Cancel");
    await settleShown(() => transfer.report(1, true));
    await settle();
    expect(focused()).toBe("Share More");
  });

  test.each([
    ["the share panel", "Cancel"],
    ["the error panel", "Try Again"],
  ])("Escape on %s goes back to the drop zone, as its %s does", async (panel, way) => {
    await drop([fileOf("a.txt", 1)]);
    if (panel === "the error panel") await settle(() => fake.shares[0].fail(new Error("nope")));
    expect(button(way).isConnected).toBe(true);
    await escape();
    expect($(".dropzone")).not.toBeNull();
    expect(fake.services.closeAllSessions).toHaveBeenCalled();
  });

  test("Escape at the drop zone hides the window, or minimises it where no tray brings it back", async () => {
    await escape();
    expect(fake.services.hideWindow).toHaveBeenCalledTimes(1);
    await act(() => fake.tray(false));
    await escape();
    expect(fake.services.minimize).toHaveBeenCalledTimes(1);
    expect(fake.services.hideWindow).toHaveBeenCalledTimes(1);
  });
});

describe("resets", () => {
  test("Cancel closes the share and the signalling connection and shows the drop zone", async () => {
    await drop([fileOf("a.txt", 1)]);
    await settle(() => fake.shares[0].onLink(LINK));
    await click("Cancel");
    expect(fake.services.closeAllSessions).toHaveBeenCalledTimes(1);
    expect(fake.services.closeWebSocket).toHaveBeenCalledTimes(1);
    expect($(".dropzone")).not.toBeNull();
  });

  test("late callbacks of a cancelled share change nothing", async () => {
    await drop([fileOf("a.txt", 1)]);
    const old = fake.shares[0];
    await click("Cancel");
    const transfer = new FakeTransfer();
    await settle(() => {
      old.onLink(LINK);
      old.onConnecting?.();
      old.complete(transfer);
    });
    expect($(".dropzone")).not.toBeNull();
    expect(transfer.served).toBeNull();
  });

  test("a cancelled transfer's reports do not reach the next share", async () => {
    const transfer = await startTransfer([fileOf("a.txt", 100)]);
    await click("Cancel");
    await drop([fileOf("b.txt", 300)]);
    await settle(() => {
      transfer.report(100, true);
      transfer.fail(new Error("Connection lost"));
    });
    expect(fake.services.notify).not.toHaveBeenCalled();
    expect(text(".share-status")).toBe(" Waiting for recipient");
    expect($$(".file-name").map((e) => e.textContent)).toEqual(["b.txt"]);
    expect($(".qr-loading")).not.toBeNull();
  });

  test("Share More after a finished share starts afresh", async () => {
    const transfer = await startTransfer([fileOf("a.txt", 1)]);
    await settleShown(() => transfer.report(1, true));
    await click("Share More");
    expect($(".dropzone")).not.toBeNull();
    await drop([fileOf("b.txt", 2)]);
    expect($(".qr-loading")).not.toBeNull();
    expect(fake.services.startQuickShare).toHaveBeenCalledTimes(2);
  });
});

describe("window behaviour", () => {
  test("turning to another application hides the window only while idle", async () => {
    expect(fake.services.hideWindow).not.toHaveBeenCalled();
    await act(() => fake.away());
    expect(fake.services.hideWindow).toHaveBeenCalledTimes(1);

    await drop([fileOf("a.txt", 1)]);
    await act(() => fake.away());
    await settle(() => fake.shares[0].onLink(LINK));
    await act(() => fake.away());
    const transfer = new FakeTransfer();
    await settle(() => fake.shares[0].complete(transfer));
    await act(() => fake.away());
    await settleShown(() => transfer.report(1, true));
    await act(() => fake.away());
    expect(fake.services.hideWindow).toHaveBeenCalledTimes(1);

    await click("Share More");
    await act(() => fake.away());
    expect(fake.services.hideWindow).toHaveBeenCalledTimes(2);
  });

  test("the context menu is suppressed while the window is mounted", async () => {
    const open = () => {
      const event = new Event("contextmenu", { bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(open()).toBe(true);
    await unmount();
    expect(open()).toBe(false);
    await mount();
  });

  test("going away closes the signalling connection and stops listening for focus", async () => {
    expect(fake.awayHandlers).toHaveLength(1);
    await unmount();
    expect(fake.services.closeWebSocket).toHaveBeenCalledTimes(1);
    expect(fake.awayHandlers).toHaveLength(0);
    await mount();
  });

  test("Minimise and Quit show in the header only while no tray offers them, and do what they say", async () => {
    const actions = () => $$(".header button").map((b) => b.textContent);
    // Before the host answers, the tray is assumed.
    expect(actions()).toEqual([]);
    await act(() => fake.tray(false));
    expect(actions()).toEqual(["Minimise", "Quit"]);
    // Still there in the middle of a share: the user may quit at any time, as from the tray.
    await drop([fileOf("a.txt", 1)]);
    expect(actions()).toEqual(["Minimise", "Quit"]);
    await click("Minimise");
    expect(fake.services.minimize).toHaveBeenCalledTimes(1);
    expect(fake.services.quit).not.toHaveBeenCalled();
    await click("Quit");
    expect(fake.services.quit).toHaveBeenCalledTimes(1);
    await act(() => fake.tray(true));
    expect(actions()).toEqual([]);
  });

  test("Start at login shows once the host has said, follows the tray's changes and sets the host", async () => {
    const toggle = () => $(".header .autostart input") as HTMLInputElement | null;
    expect(toggle()).toBeNull();
    await act(() => fake.autostartIs(false));
    expect(text(".header .autostart")).toBe("Start at login");
    expect(toggle()!.checked).toBe(false);
    await act(async () => {
      toggle()!.click();
    });
    expect(fake.services.setAutostart).toHaveBeenLastCalledWith(true);
    expect(toggle()!.checked).toBe(true);
    // Turned off from the tray's menu.
    await act(() => fake.autostartIs(false));
    expect(toggle()!.checked).toBe(false);
    // A host that cannot write the entry leaves the switch as it was.
    fake.services.setAutostart.mockRejectedValueOnce(new Error("cannot make /x/autostart"));
    await act(async () => {
      toggle()!.click();
    });
    await settle();
    expect(toggle()!.checked).toBe(false);
  });

  test("going away stops following the tray and start at login", async () => {
    expect(fake.trayHandlers).toHaveLength(1);
    expect(fake.autostartHandlers).toHaveLength(1);
    await unmount();
    expect(fake.trayHandlers).toHaveLength(0);
    expect(fake.autostartHandlers).toHaveLength(0);
    await mount();
  });

  test("the update check runs once, at start", async () => {
    expect(fake.services.checkUpdate).toHaveBeenCalledTimes(1);
    await drop([fileOf("a.txt", 1)]);
    await click("Cancel");
    expect(fake.services.checkUpdate).toHaveBeenCalledTimes(1);
  });
});

describe("files the host holds", () => {
  let host: ReturnType<typeof fakeHostFiles>;
  const album = [hostFileOf("f1", "album/a.txt", 3), hostFileOf("f2", "album/x/b.bin", 2048)];

  beforeEach(async () => {
    await unmount();
    host = fakeHostFiles();
    await mount({ hostFiles: host.services });
  });

  test("Files and Folder open the host's choosers, not the page's inputs", async () => {
    const inputClick = vi.spyOn(HTMLInputElement.prototype, "click");
    await click("Files");
    await click("Folder");
    expect(inputClick).not.toHaveBeenCalled();
    expect(host.choosers.map((c) => c.folder)).toEqual([false, true]);
  });

  test("a chosen folder's records start the share, listed by path and size and served as given", async () => {
    await click("Folder");
    await settle(() => host.choosers[0].answer({ files: album, errors: [] }));
    expect(fake.services.startQuickShare).toHaveBeenCalledTimes(1);
    expect($$(".file-name").map((e) => e.textContent)).toEqual(["album/a.txt", "album/x/b.bin"]);
    // Nothing was left out, so nothing says so.
    expect($(".left-out")).toBeNull();
    expect($$(".file-size").map((e) => e.textContent)).toEqual(["3 B", "2.0 kB"]);
    const transfer = new FakeTransfer();
    await settle(() => fake.shares[0].complete(transfer));
    expect(transfer.served).toEqual(album);
    expect(host.services.release).not.toHaveBeenCalled();
  });

  test("a chooser closed without a choice starts nothing", async () => {
    await click("Files");
    await settle(() => host.choosers[0].answer({ files: [], errors: [] }));
    expect(fake.services.startQuickShare).not.toHaveBeenCalled();
    expect($(".dropzone")).not.toBeNull();
  });

  test.each([
    ["an empty folder", [], ['The folder "empty" is empty']],
    [
      "an unreadable file beside readable ones",
      album,
      ['Cannot read "album/secret.txt": Permission denied'],
    ],
    [
      "several problems",
      [],
      ['Cannot read "a": Permission denied', 'Cannot open the folder "b": Permission denied'],
    ],
  ])("%s shows why and shares nothing", async (_, files, errors) => {
    await click("Folder");
    await settle(() => host.choosers[0].answer({ files, errors }));
    expect(fake.services.startQuickShare).not.toHaveBeenCalled();
    expect(text(".error-message")).toBe(errors.join("\n"));
    // The files it did take are let go at once.
    expect(host.services.release).toHaveBeenCalledTimes(1);
    await click("Try Again");
    expect($(".dropzone")).not.toBeNull();
  });

  test("files the application was started with start a share once the window listens", async () => {
    await unmount();
    host = fakeHostFiles({ files: album, errors: [] });
    await mount({ hostFiles: host.services });
    await settle();
    expect(host.services.opened).toHaveBeenCalledTimes(1);
    expect(host.services.onGiven.mock.invocationCallOrder[0]).toBeLessThan(
      host.services.opened.mock.invocationCallOrder[0],
    );
    expect(fake.services.startQuickShare).toHaveBeenCalledTimes(1);
    expect($$(".file-name").map((e) => e.textContent)).toEqual(["album/a.txt", "album/x/b.bin"]);
  });

  test("started without files, the window waits at the drop zone", async () => {
    await settle();
    expect(host.services.opened).toHaveBeenCalledTimes(1);
    expect(fake.services.startQuickShare).not.toHaveBeenCalled();
    expect($(".dropzone")).not.toBeNull();
  });

  test("what a folder's walk left out is said in one line beside the list", async () => {
    await settle(() =>
      host.give({
        files: album,
        errors: [],
        leftOut: "2 links not followed, 1 empty folder left out",
      }),
    );
    expect(fake.services.startQuickShare).toHaveBeenCalledTimes(1);
    expect(text(".left-out")).toBe("2 links not followed, 1 empty folder left out");
    await click("Cancel");
    await settle(() => host.give({ files: album, errors: [] }));
    expect($(".left-out")).toBeNull();
  });

  test("files dropped on the window start a share; a drop during a share changes nothing", async () => {
    await settle(() => host.give({ files: [album[0]], errors: [] }));
    expect(fake.services.startQuickShare).toHaveBeenCalledTimes(1);
    expect($$(".file-name").map((e) => e.textContent)).toEqual(["album/a.txt"]);
    await settle(() => host.give({ files: [album[1]], errors: [] }));
    await settle(() => host.give({ files: [], errors: ['The folder "x" is empty'] }));
    expect(fake.services.startQuickShare).toHaveBeenCalledTimes(1);
    expect($$(".file-name").map((e) => e.textContent)).toEqual(["album/a.txt"]);
    expect(host.services.release).not.toHaveBeenCalled();

    // Back at the drop zone no share uses the handles: the host may forget them.
    await click("Cancel");
    expect(host.services.release).toHaveBeenCalledTimes(1);
    await settle(() => host.give({ files: [album[1]], errors: [] }));
    expect(fake.services.startQuickShare).toHaveBeenCalledTimes(2);
  });

  test("a drag of files over the window marks the drop zone until it leaves", async () => {
    await act(() => host.drag(true));
    expect($(".dropzone")!.className).toBe("dropzone drag-over");
    await act(() => host.drag(false));
    expect($(".dropzone")!.className).toBe("dropzone");
  });

  test("going away stops listening for drops", async () => {
    expect(host.givenHandlers).toHaveLength(1);
    await unmount();
    expect(host.givenHandlers).toHaveLength(0);
    await mount();
  });
});
