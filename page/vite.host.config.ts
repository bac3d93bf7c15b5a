import { resolve } from "node:path";
import { defineConfig } from "vite";

// The script that the host injects into its page (host/injected/script.ts): one classic
// script, written beside the page's files and embedded with them. Run after the page's own
// build, which empties the folder.
export default defineConfig({
  root: import.meta.dirname,
  publicDir: false,
  build: {
    outDir: process.env.SKIFFLY_PAGE_OUT ?? resolve(import.meta.dirname, "dist"),
    emptyOutDir: false,
    target: "es2022",
    lib: {
      entry: resolve(import.meta.dirname, "host/injected/script.ts"),
      formats: ["iife"],
      name: "skifflyBridge",
      fileName: () => "host-script.js",
    },
  },
});
