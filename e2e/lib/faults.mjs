// Faults injected in the middle of a share: when the recipient has a given part of a file,
// something is taken away, and each end is timed until it shows how the share ended.
import { execFileSync } from "node:child_process";
import { appendFileSync, readFileSync, readdirSync } from "node:fs";
import { resolve } from "node:path";
import { ARTIFACTS, waitFor } from "./env.mjs";

const TIMES = resolve(ARTIFACTS, "fault-times.log");

/** Resolves once the recipient's page has received `fraction` of the share's bytes. */
export async function receivedAtLeast(recipient, fraction, timeout = 120000) {
  await recipient.page.waitForFunction(
    (fraction) => {
      const overall = document.querySelector("progress.overall");
      return overall && !overall.hidden && overall.value >= fraction * overall.max;
    },
    fraction,
    { polling: 50, timeout },
  );
  return recipient.page.$eval("progress.overall", (p) => p.value / p.max);
}

/** The recipient page's state and text, as shown. */
export function recipientStatus(recipient) {
  return recipient.page.$eval("#status", (s) => ({
    state: s.dataset.state,
    text: s.textContent,
  }));
}

/**
 * Waits for the recipient page to end in "done" or "error"; returns the state, its text and
 * the seconds since `since`.
 */
export async function recipientEnd(recipient, since, timeout) {
  const status = await recipient.page.waitForSelector(
    '#status[data-state="done"], #status[data-state="error"], #status[data-state="canceled"]',
    { timeout },
  );
  return {
    state: await status.getAttribute("data-state"),
    text: await status.textContent(),
    seconds: (Date.now() - since) / 1000,
  };
}

/** Waits for the window to show "Sent!" or "Failed"; returns the outcome and the seconds. */
export async function hostEnd(host, since, timeout) {
  const outcome = await host.outcome(timeout);
  return { ...outcome, seconds: (Date.now() - since) / 1000 };
}

/** Writes a measured time to the test's output and to artifacts/fault-times.log. */
export function logTime(t, what, seconds) {
  const line = `${t.name}: ${what} ${seconds.toFixed(1)} s after the fault`;
  t.diagnostic(line);
  appendFileSync(TIMES, `${line}\n`);
}

/** Runs `ip` with these arguments, failing the test on an error. */
export function ip(...args) {
  execFileSync("ip", args, { stdio: ["ignore", "ignore", "pipe"] });
}

/**
 * A namespace for the recipient, joined to this one by a veth pair: this side `link` with
 * `here`, the recipient's side eth0 with `there`. The only path between host and recipient.
 */
export function recipientNetwork({ here = "10.201.0.1", there = "10.201.0.2" } = {}) {
  const ns = `skiffly-${process.pid}-faulty`;
  const link = `skf-${process.pid % 100000}`;
  ip("netns", "add", ns);
  try {
    ip("netns", "exec", ns, "ip", "link", "set", "lo", "up");
    ip("link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", ns);
    ip("addr", "add", `${here}/24`, "dev", link);
    ip("link", "set", link, "up");
    ip("netns", "exec", ns, "ip", "addr", "add", `${there}/24`, "dev", "eth0");
    ip("netns", "exec", ns, "ip", "link", "set", "eth0", "up");
    // A browser gathers candidates only where it has a route.
    ip("netns", "exec", ns, "ip", "route", "add", "default", "via", here);
  } catch (error) {
    ip("netns", "del", ns);
    throw error;
  }
  return {
    ns,
    here,
    down: () => ip("link", "set", link, "down"),
    up: () => ip("link", "set", link, "up"),
    remove() {
      try {
        ip("netns", "del", ns);
      } catch (error) {
        console.log(`# removing namespace ${ns}: ${error.message}`);
      }
    },
  };
}

/** Every file in the recipient's picked folder, as [path, size, sha256]. */
export async function savedFiles(recipient) {
  return recipient.folderContents();
}

/** The ids of this process's children, which the browsers it launches are. */
export function ownChildren() {
  const children = new Set();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // The fields after the command's closing parenthesis: state, then the parent's pid.
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === process.pid) children.add(Number(entry));
    } catch {
      // The process has ended meanwhile.
    }
  }
  return children;
}

export { waitFor };
