import { expect, test } from "vitest";
import { signallingUrlFor, webSocketUrl } from "./signallingUrl";

const built = {
  signallingUrl: "wss://signal.example.test",
  sharePageOrigin: "https://example.test",
};

function at(href: string) {
  const url = new URL(href);
  return { protocol: url.protocol, host: url.host, origin: url.origin };
}

test.each([
  [
    "a page on another port signals to that port",
    "http://127.0.0.1:47400/quick",
    null,
    "ws://127.0.0.1:47400/",
  ],
  [
    "a page under https signals over wss",
    "https://files.home.test/quick",
    null,
    "wss://files.home.test/",
  ],
  [
    "a page on an IPv6 address keeps its brackets",
    "http://[::1]:9000/quick",
    null,
    "ws://[::1]:9000/",
  ],
  [
    "a page on the profile's origin signals to the profile's server",
    "https://example.test/quick",
    null,
    "wss://signal.example.test",
  ],
  [
    "the URL its server names wins",
    "http://127.0.0.1:47400/quick",
    "wss://relay.home.test:8443/ws",
    "wss://relay.home.test:8443/ws",
  ],
  [
    "a named URL that is not a WebSocket URL is ignored",
    "http://127.0.0.1:47400/quick",
    "https://evil.test/",
    "ws://127.0.0.1:47400/",
  ],
  [
    "a named text that is no URL is ignored",
    "http://127.0.0.1:47400/quick",
    "not a url",
    "ws://127.0.0.1:47400/",
  ],
  ["an empty named URL is ignored", "https://example.test/quick", "", "wss://signal.example.test"],
])("%s", (_, page, named, expected) => {
  expect(signallingUrlFor(at(page), named, built)).toBe(expected);
});

test.each([
  ["ws://127.0.0.1:8787", "ws://127.0.0.1:8787/"],
  ["wss://a.test/x?y=1", "wss://a.test/x?y=1"],
  ["wss://user:pw@a.test/", undefined],
  ["ws://a.test/#frag", undefined],
  ["javascript:alert(1)", undefined],
  [undefined, undefined],
])("%s as a WebSocket URL is %s", (text, expected) => {
  expect(webSocketUrl(text)).toBe(expected);
});
