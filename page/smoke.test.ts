import { expect, test } from "vitest";
import { SETTINGS } from "./settings";

test("build-time settings reach the page", () => {
  expect(SETTINGS.stunHosts).toHaveLength(3);
});
