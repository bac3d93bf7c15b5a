import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { runUpdateCheck, type UpdateServices } from "./updateCheck";

function updater(found: { version: string; available?: boolean } | null) {
  const steps: string[] = [];
  const services = {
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

  test("a newer release is announced, installed, and the application restarts into it", async () => {
    const { services, steps } = updater({ version: "1.0.5" });
    await runUpdateCheck(services);
    expect(steps).toEqual([
      "check",
      "notify Update Available: Version 1.0.5 is available. Click to download.",
      "install",
      "restart",
    ]);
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
    ["the install", "downloadAndInstall", ["check", "notify", "install"]],
    ["the restart", "restart", ["check", "notify", "install", "restart"]],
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
