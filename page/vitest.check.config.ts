import { defineConfig } from "vitest/config";
import base from "./vite.config";

// Checks against a running server (scripts/check-server-package), outside the everyday tests.
export default defineConfig((env) => {
  const config = base(env);
  return { ...config, test: { ...config.test, include: ["**/*.check.ts"], testTimeout: 180000 } };
});
