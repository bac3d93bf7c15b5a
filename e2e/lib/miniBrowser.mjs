// The WebKit engine as a recipient: Debian's WebKitGTK MiniBrowser, run without --automation
// (whose ephemeral website data makes private storage reject), each run with a HOME of its own
// whose XDG download folder receives the downloads without a prompt. The share page is served
// from a copy that loads a test-only driver script first: it sets the page's test hook, shapes
// the engine (removes createWritable, as in engines before it), clicks Download once the list
// is shown and, once the page is done, saves its report as one more download.
import { execFileSync } from "node:child_process";
import {
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { ARTIFACTS, SHARE_PAGE_DIR, startLogged, stop, waitFor } from "./env.mjs";

export const MINIBROWSER = (() => {
  const arch = execFileSync("dpkg-architecture", ["-qDEB_HOST_MULTIARCH"], {
    encoding: "utf8",
  }).trim();
  return `/usr/lib/${arch}/webkit2gtk-4.1/MiniBrowser`;
})();

/** Safari 26's storage: the origin private file system with createWritable and access handles. */
export const SAFARI_26_STORAGE = [
  "StorageAPI",
  "FileSystem",
  "FileSystemWritableStream",
  "AccessHandle",
];

export const REPORT_NAME = "skiffly-test-report.json";

/** The driver, run before the page's own script. */
function driverScript({ withoutWritable }) {
  return `(() => {
  window.__shareTest = { files: [] };
  // The page's console, for the test's log (MiniBrowser keeps it to itself).
  const logs = [];
  for (const level of ["log", "warn", "error"]) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      logs.push(level + ": " + args.map((a) => (a instanceof Error ? a.name + ": " + a.message : String(a))).join(" "));
      original(...args);
    };
  }
  if (${withoutWritable} && typeof FileSystemFileHandle === "function")
    delete FileSystemFileHandle.prototype.createWritable;
  let clicked = false, reported = false;
  const report = () => {
    const status = document.getElementById("status");
    const body = JSON.stringify({
      state: status.dataset.state,
      text: status.textContent,
      sink: window.__shareTest.sink,
      saved: window.__shareTest.files,
      listed: [...document.querySelectorAll("li.file")].map((li) => li.dataset.path),
      logs,
      writable: typeof FileSystemFileHandle === "function" &&
        typeof FileSystemFileHandle.prototype.createWritable === "function",
    });
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([body], { type: "application/json" }));
    a.download = "${REPORT_NAME}";
    document.body.append(a);
    a.click();
  };
  const poll = setInterval(() => {
    const status = document.getElementById("status");
    const state = status && status.dataset.state;
    if (state === "ready" && !clicked) {
      clicked = true;
      document.getElementById("download").click();
    } else if ((state === "done" || state === "error") && !reported) {
      reported = true;
      clearInterval(poll);
      // After the page's own offers, which go a second apart.
      setTimeout(report, 2500);
    }
  }, 200);
})();
`;
}

/** A copy of the share page whose entry loads assets/test-drive.js first. */
export function drivenSharePage() {
  const dir = mkdtempSync(join(tmpdir(), "skiffly-driven-page-"));
  cpSync(SHARE_PAGE_DIR, dir, { recursive: true });
  const entry = join(dir, "index.html");
  const html = readFileSync(entry, "utf8");
  writeFileSync(
    entry,
    html.replace("<head>", '<head><script src="/assets/test-drive.js"></script>'),
  );
  return {
    dir,
    /** The driver the next page load gets (the server reads files as they are asked for). */
    drive(options) {
      writeFileSync(join(dir, "assets/test-drive.js"), driverScript(options));
    },
  };
}

/** A HOME whose XDG download folder is `downloads` (made if missing). */
export function browserHome(downloads) {
  const home = mkdtempSync(join(tmpdir(), "skiffly-webkit-home-"));
  mkdirSync(join(home, ".config"), { recursive: true });
  mkdirSync(downloads, { recursive: true });
  writeFileSync(join(home, ".config/user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  return home;
}

/**
 * Opens `link` in MiniBrowser with `features` and waits for the driver's report; returns it
 * with the download folder's file names (the report's own left out).
 */
export async function receiveInMiniBrowser(link, name, { features = [], downloads, home }) {
  const args = features.length ? [`--features=${features.join(",")}`, link] : [link];
  const browser = startLogged(`minibrowser-${name}`, MINIBROWSER, args, {
    env: {
      ...process.env,
      HOME: home,
      XDG_DOWNLOAD_DIR: downloads,
      XDG_CONFIG_HOME: join(home, ".config"),
    },
  });
  const reportPath = resolve(downloads, REPORT_NAME);
  try {
    await waitFor(() => existsSync(reportPath) && readFileSync(reportPath, "utf8").endsWith("}"), {
      timeout: 120000,
      interval: 250,
      what: `the share page's report in ${name}`,
    });
    const report = JSON.parse(readFileSync(reportPath, "utf8"));
    writeFileSync(resolve(ARTIFACTS, `minibrowser-${name}.console.log`), report.logs.join("\n"));
    screenshot(`webkit-${name}-${report.state}`);
    const files = readdirSync(downloads).filter((f) => f !== REPORT_NAME);
    return { ...report, files };
  } catch (error) {
    screenshot(`webkit-${name}-failed`);
    throw error;
  } finally {
    await stop(browser);
  }
}

/** The whole Xvfb screen, to the artifacts. */
function screenshot(label) {
  try {
    execFileSync("import", ["-window", "root", resolve(ARTIFACTS, `${label}.png`)]);
  } catch (error) {
    console.log(`# screenshot ${label} failed: ${error.message}`);
  }
}
