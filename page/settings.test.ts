import { expect, test } from "vitest";
import { withEndpoints, type Settings } from "./settings";

const built: Settings = {
  productName: "Skiffly",
  version: "1.0.0",
  identifier: "app.skiffly.desktop",
  serviceDomain: "skiffly.app",
  signallingUrl: "ws://127.0.0.1:8787",
  sharePageOrigin: "http://127.0.0.1:8787",
  stunHosts: ["stun1.skiffly.app"],
};

test.each([
  [
    "nothing from the host keeps the built addresses",
    undefined,
    built.signallingUrl,
    built.sharePageOrigin,
  ],
  [
    "the host's addresses replace the built ones",
    { signallingUrl: "wss://s.home.test", sharePageOrigin: "https://home.test" },
    "wss://s.home.test",
    "https://home.test",
  ],
  [
    "one address alone replaces only that one",
    { sharePageOrigin: "https://home.test" },
    built.signallingUrl,
    "https://home.test",
  ],
  [
    "values that are not text are ignored",
    { signallingUrl: 42, sharePageOrigin: null },
    built.signallingUrl,
    built.sharePageOrigin,
  ],
  [
    "a value that is no object is ignored",
    "wss://s.home.test",
    built.signallingUrl,
    built.sharePageOrigin,
  ],
])("%s", (_, given, signallingUrl, sharePageOrigin) => {
  const settings = withEndpoints(built, given);
  expect([settings.signallingUrl, settings.sharePageOrigin]).toEqual([
    signallingUrl,
    sharePageOrigin,
  ]);
  expect(settings.stunHosts).toEqual(built.stunHosts);
});

test.each([
  [
    "a named STUN server replaces the built ones",
    { stunServer: "stun:198.51.100.1:3478" },
    "stun:198.51.100.1:3478",
  ],
  [
    "an IPv6 STUN server in brackets is taken",
    { stunServer: "stun:[2001:db8::1]:3478" },
    "stun:[2001:db8::1]:3478",
  ],
  [
    "a STUN server that is not a stun: URL is left out",
    { stunServer: "turn:198.51.100.1:3478" },
    undefined,
  ],
  ["a STUN server with a path is left out", { stunServer: "stun:host/x" }, undefined],
  ["a STUN server that is not a string is left out", { stunServer: 3478 }, undefined],
  ["no STUN server named keeps the built ones", {}, undefined],
])("%s", (_, given, stunServer) => {
  expect(withEndpoints(built, given).stunServer).toBe(stunServer);
});

test.each([
  ["a whole number of seconds is taken", { resumeWaitSeconds: 45 }, 45],
  ["none leaves the share's own default", {}, undefined],
  ["zero is ignored", { resumeWaitSeconds: 0 }, undefined],
  ["a fraction is ignored", { resumeWaitSeconds: 1.5 }, undefined],
  ["text is ignored", { resumeWaitSeconds: "600" }, undefined],
])("the wait for a returning recipient: %s", (_, given, expected) => {
  expect(withEndpoints(built, given).resumeWaitSeconds).toBe(expected);
});
