import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vite";

// The recipient's share page: a second entry with its own output, served by the local server
// at /quick (its files under /assets/). It never goes into the host's embedded assets.
const settingsPath =
  process.env.SKIFFLY_SETTINGS ?? resolve(import.meta.dirname, "../config/settings.local.json");
const settings = JSON.parse(readFileSync(settingsPath, "utf8"));

export default defineConfig({
  root: resolve(import.meta.dirname, "share"),
  base: "/",
  define: {
    __SKIFFLY_SETTINGS__: JSON.stringify(settings),
    __SKIFFLY_RECEIVING_END__: "true",
  },
  build: {
    outDir: process.env.SKIFFLY_SHARE_OUT ?? resolve(import.meta.dirname, "dist-share"),
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
  },
});
