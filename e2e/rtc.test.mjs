// WebRTC between a browser and the host's page: Chromium's peer connection offers, the host's
// native peer connection answers through the page's RTCPeerConnection, and binary messages
// cross both ways over the data channel. Runs in the private loopback-only namespace (./run).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { sha256, waitFor } from "./lib/env.mjs";
import { startHost } from "./lib/host.mjs";
import { launchChromium } from "./lib/recipient.mjs";

const MESSAGES = 64;

/** The test's bytes: message `index` of 16 KiB, each byte a function of its place. */
function chunk(index) {
  // Self-contained: its source also runs in both pages.
  const bytes = new Uint8Array(16384);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (index * 7 + i * 13) & 0xff;
  return bytes;
}
const CHUNK_SOURCE = chunk.toString();
const EXPECTED = sha256(Buffer.concat(Array.from({ length: MESSAGES }, (_, i) => chunk(i))));

// Both sides of 64 KiB, a sealed file-list piece, and the size both ends advertise.
const SIZES = [65535, 65536, 65537, 180000, 262144];

/** A message of `size` bytes, each byte a function of its place and the size. */
function sized(size) {
  // Self-contained: its source also runs in both pages.
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (size * 31 + i * 13 + (i >> 8)) & 0xff;
  return bytes;
}
const SIZED_SOURCE = sized.toString();

// In the host's page: the size and SHA-256 of each message received.
const EACH_DIGEST = `
  const done = arguments[arguments.length - 1];
  const hex = (d) => [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, "0")).join("");
  Promise.all(window.__rtcTest.received.map(async (p) => ({
    size: p.byteLength, sha: hex(await crypto.subtle.digest("SHA-256", p)) })))
    .then(done);`;

// In the host's page: answer an offer and keep what the channel brings.
const ANSWER = `
  const [offer, done] = arguments;
  const t = (window.__rtcTest = { candidates: [], received: [], open: false, closed: false, errors: [] });
  const pc = new RTCPeerConnection({ iceServers: [] });
  t.pc = pc;
  pc.onicecandidate = (e) => t.candidates.push(e.candidate ? e.candidate.toJSON() : null);
  pc.ondatachannel = (e) => {
    const dc = (t.dc = e.channel);
    dc.binaryType = "arraybuffer";
    if (dc.readyState === "open") t.open = true;
    dc.onopen = () => (t.open = true);
    dc.onclose = () => (t.closed = true);
    dc.onerror = (ev) => t.errors.push(String(ev.error && ev.error.message));
    dc.addEventListener("message", (m) => t.received.push(m.data));
  };
  (async () => {
    await pc.setRemoteDescription(offer);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    done({ ok: true, answer: { type: answer.type, sdp: answer.sdp } });
  })().catch((err) => done({ ok: false, error: String(err && err.message || err) }));`;

const DIGEST = `
  const done = arguments[arguments.length - 1];
  const parts = window.__rtcTest.received;
  const all = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
  let at = 0;
  for (const p of parts) { all.set(new Uint8Array(p), at); at += p.byteLength; }
  crypto.subtle.digest("SHA-256", all).then((d) =>
    done({ count: parts.length, allBuffers: parts.every((p) => p instanceof ArrayBuffer),
           sha: [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, "0")).join("") }));`;

describe("a browser's peer connection answered by the host", () => {
  let host;
  let browser;
  let page;

  before(async () => {
    host = await startHost();
    browser = await launchChromium();
    page = await browser.newPage();
    await page.goto("about:blank");
    await waitFor(() => host.script("return typeof window.__skifflyHost?.invoke === 'function'"), {
      what: "the host's page",
    });
  });
  after(async () => {
    await browser?.close();
    await host?.quit();
  });

  test("the channel opens and carries binary messages both ways intact", async () => {
    assert.equal(
      await host.script("return String(RTCPeerConnection).includes('[native code]')"),
      false,
      "the web view has no WebRTC of its own; the host's must be in place",
    );
    const offer = await page.evaluate(async () => {
      const pc = new RTCPeerConnection();
      const dc = pc.createDataChannel("sendDataChannel");
      dc.binaryType = "arraybuffer";
      window.__rtc = { pc, dc, received: [], open: false, closed: false };
      dc.onopen = () => (window.__rtc.open = true);
      dc.onclose = () => (window.__rtc.closed = true);
      dc.onmessage = (m) => window.__rtc.received.push(m.data);
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === "complete") resolve();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && resolve();
      });
      return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
    });
    const answered = await host.driver.executeAsyncScript(ANSWER, offer);
    assert.equal(answered.ok, true, answered.error);
    await page.evaluate((answer) => window.__rtc.pc.setRemoteDescription(answer), answered.answer);

    // The host's candidates trickle; the browser takes each as it comes.
    let added = 0;
    await waitFor(
      async () => {
        const candidates = await host.script("return window.__rtcTest.candidates");
        for (; added < candidates.length; added++) {
          const candidate = candidates[added];
          if (candidate) await page.evaluate((c) => window.__rtc.pc.addIceCandidate(c), candidate);
        }
        return (
          (await page.evaluate(() => window.__rtc.open)) &&
          (await host.script("return window.__rtcTest.open"))
        );
      },
      { timeout: 30000, what: "the data channel to open at both ends" },
    );

    // Browser to host.
    await page.evaluate(
      ({ source, count }) => {
        const make = new Function(`return ${source}`)();
        for (let i = 0; i < count; i++) window.__rtc.dc.send(make(i));
      },
      { source: CHUNK_SOURCE, count: MESSAGES },
    );
    await waitFor(
      () => host.script("return window.__rtcTest.received.length >= arguments[0]", MESSAGES),
      {
        timeout: 20000,
        what: "the host's page to receive every message",
      },
    );
    const atHost = await host.driver.executeAsyncScript(DIGEST);
    assert.deepEqual(atHost, {
      count: MESSAGES,
      allBuffers: true,
      sha: EXPECTED,
    });

    // Host to browser.
    await host.script(
      `const make = ${CHUNK_SOURCE};
       for (let i = 0; i < arguments[0]; i++) window.__rtcTest.dc.send(make(i));`,
      MESSAGES,
    );
    await waitFor(() => page.evaluate((n) => window.__rtc.received.length >= n, MESSAGES), {
      timeout: 20000,
      what: "the browser to receive every message",
    });
    // about:blank is no secure context, so no Web Crypto there: the bytes are hashed here.
    const atBrowser = await page.evaluate(() => {
      const parts = window.__rtc.received;
      return {
        count: parts.length,
        bytes: parts.flatMap((p) => Array.from(new Uint8Array(p))),
      };
    });
    assert.equal(atBrowser.count, MESSAGES);
    assert.equal(sha256(Buffer.from(atBrowser.bytes)), EXPECTED);
  });

  test("16 KiB messages from the page reach the browser at a measured rate", async (t) => {
    const count = 1000;
    await page.evaluate(() => (window.__rtc.received = []));
    const handoffStarted = Date.now();
    // Through the page's bridge straight into webrtcbin: every send confirmed by the host.
    const handoff = await host.driver.executeAsyncScript(
      `const [count, done] = arguments;
       const make = ${CHUNK_SOURCE};
       const dc = window.__rtcTest.dc;
       const invoke = window.__skifflyHost.invoke;
       const data = make(1);
       const started = performance.now();
       const pending = [];
       for (let i = 0; i < count; i++) pending.push(invoke("rtc.send", { channel: dc.hostId, data }));
       Promise.all(pending).then(
         () => done({ ok: true, ms: performance.now() - started }),
         (e) => done({ ok: false, error: String(e) }));`,
      count,
    );
    assert.equal(handoff.ok, true, handoff.error);
    await waitFor(() => page.evaluate((n) => window.__rtc.received.length >= n, count), {
      timeout: 60000,
      interval: 20,
      what: "the browser to receive the handed-off messages",
    });
    const handoffToBrowser = count / ((Date.now() - handoffStarted) / 1000);
    // The page's own send path, throttled on bufferedAmount at the transfer's ceiling.
    await page.evaluate(() => (window.__rtc.received = []));
    const started = Date.now();
    await host.driver.executeAsyncScript(
      `const [count, done] = arguments;
       const make = ${CHUNK_SOURCE};
       const dc = window.__rtcTest.dc;
       let i = 0;
       const pump = () => {
         while (i < count && dc.bufferedAmount < 5000000) dc.send(make(i++ % 64));
         if (i < count) setTimeout(pump, 1); else done();
       };
       pump();`,
      count,
    );
    await waitFor(() => page.evaluate((n) => window.__rtc.received.length >= n, count), {
      timeout: 60000,
      interval: 20,
      what: "the browser to receive the page's messages",
    });
    const endToEnd = count / ((Date.now() - started) / 1000);
    const bridge = count / (handoff.ms / 1000);
    t.diagnostic(
      `page→host→webrtcbin hand-off: ${bridge.toFixed(0)} messages of 16 KiB per second`,
    );
    t.diagnostic(`page→browser, unthrottled: ${handoffToBrowser.toFixed(0)} messages/s`);
    t.diagnostic(`page→browser, throttled on bufferedAmount: ${endToEnd.toFixed(0)} messages/s`);
    console.log(
      `# rtc bridge: ${bridge.toFixed(0)} msg/s hand-off, ${endToEnd.toFixed(0)} msg/s to the browser`,
    );
    const intact = await page.evaluate(() =>
      window.__rtc.received.every((p) => p.byteLength === 16384),
    );
    assert.equal(intact, true);
  });

  test("the page's bufferedAmount grows at send and falls by the host's reports, with bufferedamountlow at the threshold", async () => {
    const count = 256; // 4 MiB, handed over at once
    const threshold = 1000000;
    await page.evaluate(() => (window.__rtc.received = []));
    const seen = await host.driver.executeAsyncScript(
      `const [count, threshold, done] = arguments;
       const make = ${CHUNK_SOURCE};
       const dc = window.__rtcTest.dc;
       dc.bufferedAmountLowThreshold = threshold;
       // The host takes this command from the page (its permissions name it).
       window.__skifflyHost
         .invoke("rtc.set_buffered_amount_low_threshold", { channel: dc.hostId, threshold })
         .then(() => {
           dc.onbufferedamountlow = () => {
             dc.onbufferedamountlow = null;
             done({ ok: true, peak, atLow: dc.bufferedAmount });
           };
           for (let i = 0; i < count; i++) dc.send(make(i % 64));
           const peak = dc.bufferedAmount;
         })
         .catch((e) => done({ ok: false, error: String(e) }));`,
      count,
      threshold,
    );
    assert.equal(seen.ok, true, seen.error);
    assert.equal(seen.peak, count * 16384, "every byte counts the moment send returns");
    assert.ok(seen.atLow <= threshold, `${seen.atLow} bytes at the low event`);
    await waitFor(() => page.evaluate((n) => window.__rtc.received.length >= n, count), {
      timeout: 60000,
      what: "the browser to receive the messages",
    });
    // The host reports its queue down to empty, with no timer behind it.
    await waitFor(() => host.script("return window.__rtcTest.dc.bufferedAmount === 0"), {
      timeout: 30000,
      what: "the page's bufferedAmount to fall to 0",
    });
  });

  test("messages up to the advertised size cross whole both ways, and a larger one fails with its reason", async () => {
    // The host's answer advertises what the browsers offer.
    assert.equal(await page.evaluate(() => window.__rtc.pc.sctp.maxMessageSize), 262144);
    assert.equal(await host.script("return window.__rtcTest.dc.maxMessageSize"), 262144);
    const expected = SIZES.map((size) => ({
      size,
      sha: sha256(Buffer.from(sized(size))),
    }));

    // Browser to host.
    await host.script("window.__rtcTest.received = []");
    await page.evaluate(
      ({ source, sizes }) => {
        const make = new Function(`return ${source}`)();
        for (const size of sizes) window.__rtc.dc.send(make(size));
      },
      { source: SIZED_SOURCE, sizes: SIZES },
    );
    await waitFor(
      () => host.script("return window.__rtcTest.received.length >= arguments[0]", SIZES.length),
      { timeout: 30000, what: "the host's page to receive every size" },
    );
    await new Promise((resolve) => setTimeout(resolve, 300)); // pieces would show as more
    const atHost = await host.driver.executeAsyncScript(EACH_DIGEST);
    assert.deepEqual(atHost, expected);

    // Host to browser.
    await page.evaluate(() => (window.__rtc.received = []));
    await host.script(
      `const make = ${SIZED_SOURCE};
       for (const size of arguments[0]) window.__rtcTest.dc.send(make(size));`,
      SIZES,
    );
    await waitFor(() => page.evaluate((n) => window.__rtc.received.length >= n, SIZES.length), {
      timeout: 30000,
      what: "the browser to receive every size",
    });
    const atBrowser = await page.evaluate(() =>
      window.__rtc.received.map((p) => {
        const bytes = new Uint8Array(p);
        let text = "";
        for (let i = 0; i < bytes.length; i += 8192)
          text += String.fromCharCode(...bytes.subarray(i, i + 8192));
        return btoa(text);
      }),
    );
    assert.deepEqual(
      atBrowser.map((b64) => {
        const bytes = Buffer.from(b64, "base64");
        return { size: bytes.length, sha: sha256(bytes) };
      }),
      expected,
    );

    // One byte over: refused where it is sent, with the reason, on either side.
    const fromPage = await host.script(
      `try { window.__rtcTest.dc.send(new Uint8Array(262145)); return "sent"; }
       catch (e) { return e.name + ": " + e.message; }`,
    );
    assert.equal(
      fromPage,
      "TypeError: Message of 262145 bytes exceeds the 262144-byte limit of the connection",
    );
    const fromHost = await host.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__skifflyHost
         .invoke("rtc.send", { channel: window.__rtcTest.dc.hostId, data: new Uint8Array(262145) })
         .then(() => done("sent"), (e) => done(String(e && e.message || e)));`,
    );
    assert.equal(fromHost, "message of 262145 bytes exceeds the 262144-byte limit");
    const fromBrowser = await page.evaluate(() => {
      try {
        window.__rtc.dc.send(new Uint8Array(262145));
        return "sent";
      } catch (e) {
        return e.name;
      }
    });
    assert.equal(fromBrowser, "TypeError");
    // The channel still works after the refusals.
    await page.evaluate(() => (window.__rtc.received = []));
    await host.script(`window.__rtcTest.dc.send(new Uint8Array(5))`);
    await waitFor(() => page.evaluate(() => window.__rtc.received.length === 1), {
      timeout: 15000,
      what: "a message after the refusals",
    });
  });

  test("the browser closing its connection is seen by the page as the channel's close", async () => {
    await page.evaluate(() => window.__rtc.pc.close());
    await waitFor(() => host.script("return window.__rtcTest.closed"), {
      timeout: 15000,
      what: "the page to see the channel close",
    });
    assert.equal(await host.script("return window.__rtcTest.dc.readyState"), "closed");
    await host.script("window.__rtcTest.pc.close()");
  });
});
