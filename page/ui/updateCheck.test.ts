import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { runUpdateCheck, type UpdateServices } from "./updateCheck";

function updater(
  found: { version: string; available?: boolean } | null,
  answer: () => Promise<string> = async () => "install",
) {
  const steps: string[] = [];
  const services = {
    ask: vi.fn(async (title: string, body: string, choices: readonly { label: string }[]) => {
      steps.push(`ask ${title}: ${body} [${choices.map((c) => c.label).join("|")}]`);
      return answer();
    }),
    checkUpdate: vi.fn(async () => {
      steps.push("check");
      return found;
    }),
    notify: vi.fn((title: string, body: string) => {
      steps.push(`notify ${title}: ${body}`);
    }),
    downloadAndInstall: vi.fn(async () => {
      steps.push("install");
    }),
    restart: vi.fn(async () => {
      steps.push("restart");
    }),
  } satisfies UpdateServices;
  return { services, steps };
}

describe("update check at start", () => {
  let warn: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  const ASKED = "ask Update Available: Version 1.0.5 is available. [Install|Later]";
  test.each([
    [
      "Install installs it and restarts into it",
      async () => "install",
      [ASKED, "install", "restart"],
    ],
    ["Later leaves it", async () => "later", [ASKED]],
    [
      "a desktop that cannot ask gets it announced, and it is installed as before",
      async (): Promise<string> => {
        throw new Error("no application on the session bus to hear the answer");
      },
      [
        ASKED,
        "notify Update Available: Version 1.0.5 is available. Click to download.",
        "install",
        "restart",
      ],
    ],
  ])("a newer release is offered: %s", async (_, answer, after) => {
    const { services, steps } = updater({ version: "1.0.5" }, answer);
    await runUpdateCheck(services);
    expect(steps).toEqual(["check", ...after]);
    expect(console.log).toHaveBeenCalledWith("[App] Update available:", "1.0.5");
    expect(warn).not.toHaveBeenCalled();
  });

  test.each([
    ["no update", null],
    ["an update flagged unavailable", { version: "1.0.5", available: false }],
  ])("%s: nothing is announced and nothing is logged", async (_, found) => {
    const { services, steps } = updater(found);
    await runUpdateCheck(services);
    expect(steps).toEqual(["check"]);
    expect(warn).not.toHaveBeenCalled();
  });

  test.each([
    ["the check", "checkUpdate", ["check"]],
    ["the install", "downloadAndInstall", ["check", "ask", "install"]],
    ["the restart", "restart", ["check", "ask", "install", "restart"]],
  ] as const)(
    "a failure of %s is logged as a warning and ends the attempt",
    async (_, step, reached) => {
      const { services, steps } = updater({ version: "1.0.5" });
      const failure = new Error("Failed to install .deb package");
      services[step].mockImplementationOnce(async () => {
        steps.push(step === "checkUpdate" ? "check" : step === "restart" ? "restart" : "install");
        throw failure;
      });
      await expect(runUpdateCheck(services)).resolves.toBeUndefined();
      expect(steps.map((line) => line.split(" ")[0])).toEqual(reached);
      expect(warn).toHaveBeenCalledExactlyOnceWith("[App] Update check failed:", failure);
    },
  );
});
