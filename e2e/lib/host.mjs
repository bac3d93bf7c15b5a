// The real host, started by WebKitWebDriver with --automation, and its share window.
import { readFileSync, readdirSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Builder, By, until } from "selenium-webdriver";
import { screenshot, visibleWindows } from "./desktop.mjs";
import { HOST_BIN, freePort, startLogged, stop, waitFor } from "./env.mjs";

/**
 * `env` reaches the host through the driver, e.g. SKIFFLY_TEST_CHOOSER, which answers the
 * host's choosers with given paths (WebDriver cannot reach GTK's dialogs).
 * `args` go to the host after --automation. With `netns`, the driver and the host run in that
 * network namespace, and the driver is reached through a Unix socket.
 */
export async function startHost({ env = {}, args = [], netns = undefined } = {}) {
  const port = await freePort();
  const driverArgs = [`--port=${port}`];
  // The host is the driver's child: its output (the page's console) lands in this log too.
  // `ip netns exec` execs the driver in place, so the child's pid is the driver's.
  const webdriver = netns
    ? startLogged(
        "host",
        "ip",
        ["netns", "exec", netns, "/usr/bin/WebKitWebDriver", ...driverArgs],
        {
          env: { ...process.env, ...env },
        },
      )
    : startLogged("host", "/usr/bin/WebKitWebDriver", driverArgs, {
        env: { ...process.env, ...env },
      });
  const tunnel = netns ? await tunnelInto(netns, port) : null;
  if (tunnel) webdriver.on("exit", () => tunnel.close());
  const server = `http://127.0.0.1:${tunnel ? tunnel.port : port}`;
  await waitFor(async () => (await fetch(`${server}/status`)).ok, {
    what: "WebKitWebDriver to answer",
  });
  let driver;
  try {
    driver = await new Builder()
      .usingServer(server)
      .withCapabilities({
        browserName: "skiffly",
        "webkitgtk:browserOptions": {
          binary: HOST_BIN,
          args: ["--automation", ...args],
        },
      })
      .build();
  } catch (error) {
    await stop(webdriver);
    throw error;
  }
  return new Host(driver, webdriver);
}

export class Host {
  constructor(driver, webdriver) {
    this.driver = driver;
    this.webdriver = webdriver;
  }

  /** Invokes a host command from the page; resolves {ok, value} or {ok: false, error}. */
  invoke(command, args = {}) {
    return this.driver.executeAsyncScript(
      `const [command, args, done] = arguments;
       window.__skifflyHost.invoke(command, args).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error: String(error) }));`,
      command,
      args,
    );
  }

  script(source, ...args) {
    return this.driver.executeScript(source, ...args);
  }

  /**
   * Saves the window as it is now to the artifacts as host-<name>.png, as the X server shows
   * it (the whole screen while the window is hidden). WebDriver's own screenshot never
   * returns from a web view that paints without compositing.
   */
  async screenshot(name) {
    const shown = visibleWindows(this.pid()).find((w) => w.width === 360 && w.height === 620);
    // The last frame reaches the screen.
    await new Promise((r) => setTimeout(r, 100));
    screenshot(`host-${name}`, shown?.id);
  }

  /** Chooses files through the drop zone's hidden chooser. */
  async choose(paths) {
    await this.driver.wait(until.elementLocated(By.css(".dropzone")), 10000);
    const input = await this.driver.findElement(By.css("input[type=file][multiple]"));
    await input.sendKeys(paths.join("\n"));
  }

  /**
   * Clicks a button of the window by its label, from the page itself (the window may be
   * hidden, which WebDriver's own click refuses).
   */
  async clickButton(label) {
    const button = await this.driver.wait(
      until.elementLocated(By.xpath(`//button[normalize-space(.)='${label}']`)),
      10000,
    );
    await this.script("arguments[0].click()", button);
  }

  /** The share link, once the window shows it. */
  async link() {
    const element = await this.driver.wait(until.elementLocated(By.css(".link-text")), 15000);
    // The DOM's text: WebDriver's rendered text is empty while the window is hidden.
    const text = await this.script("return arguments[0].textContent.trim()", element);
    // The window shows the link without its scheme; the local profile's origin is http.
    return /^[a-z]+:\/\//.test(text) ? text : `http://${text}`;
  }

  async text(selector) {
    return this.script(
      "const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null",
      selector,
    );
  }

  /** Waits for "Sent!" or the error panel; returns {sent: true} or {error: message}. */
  async outcome(timeout = 60000) {
    return waitFor(
      async () => {
        if ((await this.text(".success-title")) === "Sent!") return { sent: true };
        const error = await this.text(".error-message");
        return error !== null ? { error } : null;
      },
      { timeout, interval: 250, what: "the share to end" },
    );
  }

  /** Back to the drop zone from "Sent!", an error, or a share under way. */
  async reset() {
    for (const label of ["Share More", "Try Again", "Cancel"]) {
      const buttons = await this.driver.findElements(
        By.xpath(`//button[normalize-space(.)='${label}']`),
      );
      if (buttons.length) {
        // A click from the page itself: the window may be hidden, which WebDriver's refuses.
        await this.script("arguments[0].click()", buttons[0]);
        break;
      }
    }
    await this.driver.wait(until.elementLocated(By.css(".dropzone")), 10000);
  }

  /** The host's process id: the driver's only child. */
  pid() {
    const children = childrenOf(this.webdriver.pid);
    if (children.length !== 1) throw new Error(`the driver has ${children.length} children`);
    return children[0];
  }

  async quit() {
    // The host is the driver's child; it is ended by its pid if the session's end leaves it.
    const hosts = childrenOf(this.webdriver.pid);
    try {
      await this.driver.quit();
    } catch (error) {
      // The host keeps its window when the session ends; the driver then finds none to close.
      if (error.name !== "NoSuchWindowError") console.log(`# ending the session: ${error.message}`);
    } finally {
      await stop(this.webdriver);
      await Promise.all(hosts.map((pid) => endPid(pid)));
    }
  }
}

/**
 * A loopback port here that leads to `port` on the namespace's loopback: a relay in the
 * namespace listens on a Unix socket (sockets in the file system cross namespaces) and this
 * side forwards to it.
 */
async function tunnelInto(netns, port) {
  const socketPath = join(tmpdir(), `skiffly-tunnel-${process.pid}-${port}.sock`);
  const relay = startLogged("tunnel", "ip", [
    "netns",
    "exec",
    netns,
    process.execPath,
    "-e",
    `const net = require("node:net");
     require("node:fs").rmSync(${JSON.stringify(socketPath)}, { force: true });
     net.createServer((c) => { const u = net.connect(${port}, "127.0.0.1");
       c.pipe(u).pipe(c); u.on("error", () => c.destroy()); c.on("error", () => u.destroy()); })
       .listen(${JSON.stringify(socketPath)});`,
  ]);
  const front = createServer((c) => {
    const u = connect(socketPath);
    c.pipe(u).pipe(c);
    u.on("error", () => c.destroy());
    c.on("error", () => u.destroy());
  });
  await new Promise((done) => front.listen(0, "127.0.0.1", done));
  return {
    port: front.address().port,
    close() {
      front.close();
      stop(relay);
    },
  };
}

function childrenOf(parent) {
  const children = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // The fields after the command's closing parenthesis: state, then the parent's pid.
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === parent) children.push(Number(entry));
    } catch {
      // The process has ended meanwhile.
    }
  }
  return children;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function endPid(pid) {
  if (!alive(pid)) return;
  process.kill(pid, "SIGTERM");
  await waitFor(() => !alive(pid), {
    timeout: 5000,
    what: `process ${pid} to end`,
  }).catch(() => process.kill(pid, "SIGKILL"));
}
