// One lint run covers the page, the end-to-end suite and the benchmarks. The config sits at the
// root because a config only reaches files below it; the tools are the page's devDependencies
// (the one package every build installs), so they are loaded from there.
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const fromPage = createRequire(new URL("./page/package.json", import.meta.url));
const js = fromPage("@eslint/js");
const globals = fromPage("globals");
const tseslint = fromPage("typescript-eslint");

export default tseslint.config(
  {
    ignores: [
      "page/dist/**",
      "page/dist-share/**",
      "**/node_modules/**",
      "build*/**",
      "e2e/artifacts/**",
      "bench/work/**",
      "bench/results/**",
    ],
  },
  {
    files: ["page/**/*.{ts,tsx,js,mjs}", "e2e/**/*.{js,mjs}", "bench/**/*.{js,mjs}"],
    extends: [js.configs.recommended, tseslint.configs.strict],
  },
  // The page runs in the web view (and its tests and configs under Node).
  {
    files: ["page/**/*.{ts,tsx}"],
    languageOptions: {
      globals: { ...globals.browser, ...globals.node },
      parserOptions: {
        projectService: true,
        tsconfigRootDir: fileURLToPath(new URL("./page", import.meta.url)),
      },
    },
    rules: {
      // A promise nobody awaits loses its error; these two need the types.
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/no-misused-promises": "error",
    },
  },
  // The end-to-end suite and the benchmarks are Node scripts that also send code into browsers.
  {
    files: ["e2e/**/*.{js,mjs}", "bench/**/*.{js,mjs}", "page/**/*.{js,mjs}"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  // In a test a wrong `!` fails the test with a TypeError, which is what the assertion would do;
  // and stand-ins for browser classes (a Notification with static members, a constructor that
  // throws) are classes because the code under test calls `new` on them.
  {
    files: ["page/**/*.test.{ts,tsx}", "page/**/*.check.ts"],
    rules: {
      "@typescript-eslint/no-non-null-assertion": "off",
      "@typescript-eslint/no-extraneous-class": "off",
    },
  },
);
