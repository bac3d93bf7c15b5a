// The script that the host injects into its page's top frame at document start. Built on its
// own (vite.host.config.ts) into one function body; the host wraps it as
// `((__SKIFFLY_BRIDGE__) => { ... })(settings)`, the settings being one JSON value.
import { makeHost, type BridgeWindow } from "./install";
import type { BridgeSettings } from "./settings";

declare const __SKIFFLY_BRIDGE__: BridgeSettings;

Object.defineProperty(window, "__skifflyHost", {
  value: makeHost(window as unknown as BridgeWindow, __SKIFFLY_BRIDGE__),
  writable: false,
  configurable: false,
});
