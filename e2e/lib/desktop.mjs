// The desktop as a user has it: a window manager on the test's display, the real host started
// as from a menu (no WebDriver), shown through its tray, and the mouse and keyboard driven with
// xdotool. The page's state is read from the host's log (its console goes there) and from the
// clipboard; screenshots of the whole screen land in the artifacts.
import { spawn, spawnSync } from "node:child_process";
import { createWriteStream, readFileSync } from "node:fs";
import { basename, resolve } from "node:path";
import { ARTIFACTS, E2E_DIR, HOST_BIN, startLogged, stop, waitFor } from "./env.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(command, args, { allowFail = false } = {}) {
  const result = spawnSync(command, args, { encoding: "utf8", timeout: 30000 });
  if (!allowFail && result.status !== 0) {
    throw new Error(`${command} ${args.join(" ")}: ${result.stderr || `status ${result.status}`}`);
  }
  return result;
}

export const xdotool = (...args) => run("xdotool", args.map(String)).stdout.trim();

/**
 * Starts openbox on the test's display and waits until it manages windows. An openbox that ends
 * at once (it could not open the display, as happens now and then on a loaded machine right
 * after the last test's clients went) is started again, up to three times.
 */
export async function startWindowManager() {
  for (let attempt = 1; ; attempt++) {
    const wm = startLogged("openbox", "/usr/bin/openbox", ["--sm-disable"]);
    try {
      await waitFor(
        () => {
          if (wm.exitCode !== null) throw new Error(`openbox ended with ${wm.exitCode}`);
          return run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], {
            allowFail: true,
          }).stdout.includes("window id");
        },
        { timeout: 20000, what: "the window manager" },
      );
      return wm;
    } catch (error) {
      await stop(wm);
      if (attempt === 3) throw error;
      console.log(`# the window manager did not start (${error.message}); again`);
      await sleep(1000);
    }
  }
}

/** Where the pointer is, as "x,y". */
function pointerAt() {
  const shell = xdotool("getmouselocation", "--shell");
  const value = (key) => new RegExp(`^${key}=(\\d+)`, "m").exec(shell)?.[1];
  return `${value("X")},${value("Y")}`;
}

/** The whole screen as artifacts/<name>.png. */
export function screenshot(name, window = "root") {
  run("import", ["-window", window, resolve(ARTIFACTS, `${name}.png`)]);
}

export function clipboardText() {
  return run("xclip", ["-o", "-selection", "clipboard"]).stdout;
}

/** The visible windows of a process, with their geometry. */
export function visibleWindows(pid) {
  const found = run("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], {
    allowFail: true,
  });
  return found.stdout
    .split("\n")
    .filter(Boolean)
    .map((id) => {
      const shell = xdotool("getwindowgeometry", "--shell", id);
      const value = (key) => Number(new RegExp(`^${key}=(\\d+)`, "m").exec(shell)?.[1]);
      return {
        id,
        x: value("X"),
        y: value("Y"),
        width: value("WIDTH"),
        height: value("HEIGHT"),
      };
    });
}

export function windowNamed(name) {
  const found = run("xdotool", ["search", "--onlyvisible", "--name", `^${name}$`], {
    allowFail: true,
  });
  return found.stdout.split("\n").filter(Boolean)[0] ?? null;
}

// Points of the idle window (360x620), in its own coordinates: the drop zone's buttons and a
// spot inside the drop zone; the header, whose click leaves the keyboard at the page's start.
export const SPOT = {
  files: [132, 375],
  folder: [221, 375],
  dropZone: [180, 250],
  header: [180, 30],
};

/**
 * Waits for GTK's chooser, types `path` into its location bar and opens it. The location bar
 * completes a name inline as it is typed; Delete drops the completion. With `selectAll`, `path`
 * is a folder that the bar opens, and every file in it is chosen. `shot`: the name of a
 * screenshot of the open dialog.
 */
export async function chooseInDialog(title, path, { selectAll = false, shot = undefined } = {}) {
  const dialog = await waitFor(() => windowNamed(title), {
    what: `the dialog "${title}"`,
  });
  xdotool("windowactivate", "--sync", dialog);
  await sleep(500);
  if (shot) screenshot(shot);
  xdotool("key", "ctrl+l");
  await sleep(300);
  xdotool("type", "--delay", "15", path);
  await sleep(500);
  xdotool("key", "Delete");
  await sleep(300);
  xdotool("key", "Return");
  if (selectAll) {
    await sleep(1000);
    xdotool("key", "ctrl+a");
    await sleep(300);
    xdotool("key", "alt+o");
  }
  await waitFor(() => !windowNamed(title), { what: "the dialog to close" });
}

/** The real host without automation, its output (with the page's console) in the artifacts. */
export class DesktopHost {
  /**
   * `unprivileged` drops the capabilities that let root read any file, so that permission bits
   * count for the host as they do for a user. With `tray` (a tray host on the bus) the window
   * is shown through the tray's menu; without, it shows by itself at start. `command`: the
   * command line that runs the host, in place of the host alone.
   */
  static async start(name, { env = {}, unprivileged = true, tray = true, command } = {}) {
    const [program, ...args] =
      command ??
      (unprivileged
        ? ["/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", HOST_BIN]
        : [HOST_BIN]);
    const child = startLogged(name, program, args, {
      env: { ...process.env, SKIFFLY_LOG: "info", ...env },
    });
    const host = new DesktopHost(child, resolve(ARTIFACTS, `${name}.log`));
    if (tray) {
      await host.show();
    } else {
      await waitFor(() => host.window(), { timeout: 60000, what: "the window to show at start" });
    }
    // The page's script has run; then a moment for its first paint.
    await host.waitForLine(/\[webrtc\]/, 0, "the page to start");
    await sleep(1000);
    return host;
  }

  constructor(child, logPath) {
    this.child = child;
    this.logPath = logPath;
  }

  get pid() {
    return this.child.pid;
  }

  log() {
    return readFileSync(this.logPath, "utf8");
  }

  /** The log as written so far: empty until the host has written its first line. */
  logSoFar() {
    try {
      return this.log();
    } catch (error) {
      if (error.code === "ENOENT") return "";
      throw error;
    }
  }

  /** The log from now on: `since()` then `waitForLine(re, mark)`. */
  since() {
    return this.log().length;
  }

  /** Fails at once, with how the host ended, when the host ends before the line comes. */
  async waitForLine(pattern, since = 0, what = String(pattern), timeout = 60000) {
    const end = Date.now() + timeout;
    for (;;) {
      const found = pattern.exec(this.logSoFar().slice(since));
      if (found) return found;
      const ended = this.ended();
      if (ended !== null || Date.now() > end) {
        screenshot(`${basename(this.logPath, ".log")}-waiting`);
        const how = ended !== null ? `the host ended with ${ended}` : "timed out";
        throw new Error(`${how} waiting for ${what}`);
      }
      await sleep(200);
    }
  }

  /** Tab from the page's start `tabs` times and press Return: the window's n-th button. */
  async pressButton(tabs) {
    await this.click(...SPOT.header);
    for (let i = 0; i < tabs; i++) {
      xdotool("key", "Tab");
      await sleep(100);
    }
    xdotool("key", "Return");
    await sleep(300);
  }

  /** The share's files as the window lists them (its log line), once the share has started. */
  async sharedList(since) {
    const line = await this.waitForLine(/\[App\] Sharing (.*)$/m, since, "the share to start");
    return line[1].split(" | ");
  }

  /**
   * Copies the link with the window's Copy Link button and reads it from the clipboard, once
   * the clipboard holds another text than before: until the copy lands it still holds the last
   * share's link, which leads to a sender that is gone.
   */
  async copiedLink(since) {
    await this.waitForLine(/\[App\] Share link ready/, since, "the share link");
    let before = null;
    try {
      before = clipboardText().trim();
    } catch {
      // Nothing on the clipboard yet.
    }
    await this.pressButton(1);
    return waitFor(
      () => {
        const text = clipboardText().trim();
        return text.includes("/quick#") && text !== before ? text : null;
      },
      { what: "the new link on the clipboard" },
    );
  }

  /** Back at the drop zone: the only button of "Sent!" or of an error, or the share's Cancel. */
  async backToDropZone(since) {
    if (!this.window()) await this.show();
    const log = this.log().slice(since);
    if (!/\[App\] (Sharing|Nothing shared)/.test(log)) return;
    // Copy Link, Email, Cancel while a share waits; one button once it has ended.
    const ended = /\[App\] (All files sent|Share ended|Nothing shared)/.test(log);
    await this.pressButton(ended ? 1 : 3);
    await this.waitForLine(/\[App\] Back to the drop zone/, since, "the drop zone");
  }

  /** The share window (360x620) if it is shown, else null. */
  window() {
    return visibleWindows(this.pid).find((w) => w.width === 360 && w.height === 620) ?? null;
  }

  /** Waits until the window is off screen, as when another application has taken the focus. */
  async waitHidden() {
    await waitFor(() => !this.window(), { timeout: 15000, what: "the window to hide" });
  }

  /** Shows the window through the tray's "Quick Share" and waits until it is on screen. */
  async show() {
    await waitFor(
      () =>
        run(
          "/usr/bin/python3",
          [resolve(E2E_DIR, "lib/traymenu.py"), String(this.pid), "Quick Share"],
          {
            allowFail: true,
          },
        ).status === 0,
      { timeout: 30000, interval: 300, what: "the tray menu's Quick Share" },
    );
    const shown = await waitFor(() => this.window(), {
      timeout: 20000,
      what: "the window",
    });
    // The page has laid out and the window has focus.
    await sleep(500);
    return shown;
  }

  /** A click at a point of the window, in the window's own coordinates. */
  async click(x, y) {
    const w = this.window();
    if (!w) throw new Error("the window is hidden");
    const [to, at] = [`${w.x + x},${w.y + y}`, pointerAt()];
    // xdotool's --sync waits for the pointer to move, for many seconds when it is already there.
    if (at !== to) xdotool("mousemove", "--sync", w.x + x, w.y + y);
    await sleep(150);
    xdotool("click", "1");
    await sleep(300);
  }

  /** Still running: throws with its exit code when it ended. */
  alive() {
    const ended = this.ended();
    if (ended !== null) throw new Error(`the host ended with ${ended}`);
    return true;
  }

  /** The host's exit code or signal once it has ended, else null. */
  ended() {
    return this.child.exitCode ?? this.child.signalCode;
  }

  async quit() {
    await stop(this.child);
  }
}

/** A GTK window elsewhere on screen that offers `paths` for dragging, as a file manager does. */
export class DragSource {
  static async start(paths, { x = 820, y = 120 } = {}) {
    const child = spawn(
      "/usr/bin/python3",
      [resolve(E2E_DIR, "lib/dragsource.py"), String(x), String(y), ...paths],
      {
        stdio: ["ignore", "pipe", "pipe"],
      },
    );
    const source = new DragSource(child);
    const log = createWriteStream(resolve(ARTIFACTS, "dragsource.log"), {
      flags: "a",
    });
    const keep = (d) => {
      source.output += d;
      log.write(d);
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    child.exited = new Promise((r) => child.on("exit", r));
    await waitFor(() => source.output.includes("ready"), {
      timeout: 20000,
      what: "the drag source",
    });
    source.window = await waitFor(() => visibleWindows(child.pid)[0], {
      what: "its window",
    });
    return source;
  }

  constructor(child) {
    this.child = child;
    this.output = "";
  }

  centre() {
    const w = this.window;
    return [w.x + Math.round(w.width / 2), w.y + Math.round(w.height / 2)];
  }

  /** Presses on the source, moves in small steps to (x, y) on screen and releases there. */
  async dragTo(x, y, { whileOver } = {}) {
    const [sx, sy] = this.centre();
    xdotool("mousemove", "--sync", sx, sy);
    await sleep(200);
    xdotool("mousedown", "1");
    await sleep(300);
    const steps = 20;
    for (let i = 1; i <= steps; i++) {
      xdotool(
        "mousemove",
        Math.round(sx + ((x - sx) * i) / steps),
        Math.round(sy + ((y - sy) * i) / steps),
      );
      await sleep(60);
    }
    // A few moves over the target, as a hand makes, before letting go.
    for (const d of [3, -3, 0]) {
      xdotool("mousemove", x + d, y + d);
      await sleep(150);
    }
    whileOver?.();
    xdotool("mouseup", "1");
    await waitFor(() => this.output.includes("drag ended"), {
      what: "the drag to end",
    });
  }

  /** A plain click on the source window: focus goes to another application. */
  async click() {
    const [sx, sy] = this.centre();
    xdotool("mousemove", "--sync", sx, sy);
    await sleep(150);
    xdotool("click", "1");
  }

  async stop() {
    await stop(this.child);
  }
}
