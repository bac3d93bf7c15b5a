import { defineConfig } from "vitest/config";
import base from "./vite.config";

// Checks against a running server (scripts/check-server-package), outside the everyday tests.
export default defineConfig({
  ...base,
  test: { ...base.test, include: ["**/*.check.ts"], testTimeout: 180000 },
});
