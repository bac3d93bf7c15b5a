// The window follows the desktop's preferences as GTK holds them (the user's GTK settings file,
// which desktops keep in step with their own switches): a dark or a light panel, and no motion
// for those who turned animations off. The real host under automation, one per preference set.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { startHost } from "./lib/host.mjs";

const work = mkdtempSync(join(tmpdir(), "skiffly-appearance-"));
after(() => rmSync(work, { recursive: true, force: true }));

/** A config folder whose GTK settings say `settings`. */
function gtkConfig(name, settings) {
  const config = join(work, name);
  mkdirSync(join(config, "gtk-3.0"), { recursive: true });
  const lines = Object.entries(settings).map(([key, value]) => `${key}=${value}`);
  writeFileSync(join(config, "gtk-3.0", "settings.ini"), ["[Settings]", ...lines, ""].join("\n"));
  return config;
}

describe("the window and the desktop's preferences", { timeout: 300000 }, () => {
  for (const [name, settings, expected] of [
    [
      "light",
      { "gtk-application-prefer-dark-theme": 0, "gtk-enable-animations": 1 },
      { dark: false, reducedMotion: false, panel: "rgb(250, 250, 247)", moves: true },
    ],
    [
      "dark-still",
      { "gtk-application-prefer-dark-theme": 1, "gtk-enable-animations": 0 },
      { dark: true, reducedMotion: true, panel: "rgb(13, 13, 12)", moves: false },
    ],
  ]) {
    test(
      `GTK's ${name} settings: ${expected.dark ? "a dark" : "a light"} panel, ${
        expected.reducedMotion ? "no" : "with"
      } motion`,
      { timeout: 120000 },
      async () => {
        const host = await startHost({
          env: { XDG_CONFIG_HOME: gtkConfig(name, settings) },
        });
        try {
          await host.invoke("window.show");
          const seen = await host.script(() => {
            const probe = document.createElement("div");
            probe.className = "spinner";
            document.body.append(probe);
            const spinning = getComputedStyle(probe).animationName !== "none";
            probe.remove();
            return {
              dark: matchMedia("(prefers-color-scheme: dark)").matches,
              reducedMotion: matchMedia("(prefers-reduced-motion: reduce)").matches,
              panel: getComputedStyle(document.querySelector(".app")).backgroundColor,
              moves: spinning,
            };
          });
          assert.deepEqual(seen, expected);
          await host.screenshot(`appearance-${name}`);
        } finally {
          await host.quit();
        }
      },
    );
  }
});
