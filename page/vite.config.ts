import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// Build-time settings: the profile file is chosen by the CMake build (SKIFFLY_SETTINGS),
// the local profile otherwise.
const settingsPath =
  process.env.SKIFFLY_SETTINGS ?? resolve(import.meta.dirname, "../config/settings.local.json");
const settings = JSON.parse(readFileSync(settingsPath, "utf8"));
// The page's script carries the profile without the host's own entries: packaging and updater.
const HOST_ONLY = [
  "packageName",
  "packageDescription",
  "author",
  "updaterEndpoint",
  "updaterPubkey",
];
const pageSettings = Object.fromEntries(
  Object.entries(settings).filter(([key]) => !HOST_ONLY.includes(key)),
);

export default defineConfig(({ mode }) => ({
  root: import.meta.dirname,
  base: "/",
  define: {
    __SKIFFLY_SETTINGS__: JSON.stringify(pageSettings),
    // The window only sends; the tests drive both ends of a transfer.
    __SKIFFLY_RECEIVING_END__: JSON.stringify(mode === "test"),
  },
  // Elements as h(type, props, ...children) calls from Preact itself: shorter than the
  // automatic runtime's jsx(type, { children }) calls and without that runtime module.
  // Type checking keeps tsconfig's automatic settings: the JSX types are the same.
  oxc: {
    jsx: { runtime: "classic", pragma: "h", pragmaFrag: "Fragment" },
    jsxInject: 'import { h, Fragment } from "preact";',
  },
  build: {
    outDir: process.env.SKIFFLY_PAGE_OUT ?? resolve(import.meta.dirname, "dist"),
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
  },
  test: {
    environment: "happy-dom",
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**"],
  },
}));
