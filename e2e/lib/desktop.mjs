// The desktop as a user has it: a window manager on the test's display, the real host started
// as from a menu (no WebDriver), shown through its tray, and the mouse and keyboard driven with
// xdotool. The page's state is read from the host's log (its console goes there) and from the
// clipboard; screenshots of the whole screen land in the artifacts.
import { spawn, spawnSync } from "node:child_process";
import { createWriteStream, readFileSync } from "node:fs";
import { resolve } from "node:path";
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

/** Starts openbox on the test's display and waits until it manages windows. */
export async function startWindowManager() {
  const wm = startLogged("openbox", "/usr/bin/openbox", ["--sm-disable"]);
  await waitFor(
    () =>
      run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], {
        allowFail: true,
      }).stdout.includes("window id"),
    {
      timeout: 20000,
      what: "the window manager",
    },
  );
  return wm;
}

/** The whole screen as artifacts/<name>.png. */
export function screenshot(name) {
  run("import", ["-window", "root", resolve(ARTIFACTS, `${name}.png`)]);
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

/** The real host without automation, its output (with the page's console) in the artifacts. */
export class DesktopHost {
  /**
   * `unprivileged` drops the capabilities that let root read any file, so that permission bits
   * count for the host as they do for a user.
   */
  static async start(name, { env = {}, unprivileged = true } = {}) {
    const command = unprivileged ? "/usr/bin/setpriv" : HOST_BIN;
    const args = unprivileged ? ["--bounding-set=-dac_override,-dac_read_search", HOST_BIN] : [];
    const child = startLogged(name, command, args, {
      env: { ...process.env, SKIFFLY_LOG: "info", ...env },
    });
    const host = new DesktopHost(child, resolve(ARTIFACTS, `${name}.log`));
    await host.show();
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

  /** The log from now on: `since()` then `waitForLine(re, mark)`. */
  since() {
    return this.log().length;
  }

  async waitForLine(pattern, since = 0, what = String(pattern)) {
    return waitFor(() => pattern.exec(this.log().slice(since)), {
      timeout: 60000,
      interval: 200,
      what,
    });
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
    xdotool("mousemove", "--sync", w.x + x, w.y + y);
    await sleep(150);
    xdotool("click", "1");
    await sleep(300);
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
