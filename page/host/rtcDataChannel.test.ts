import { beforeEach, describe, expect, it } from "vitest";
import { FakeHost, installFakeHost } from "./testing/fakeHost";
import { HostDataChannel } from "./rtcDataChannel";
import { RtcRouter } from "./rtcRouter";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const CHANNEL = 30;

// One thing that happens to the channel, then what the page reads: its bufferedAmount and how
// many bufferedamountlow events it has had.
type Step =
  | { send: number }
  | { answer: "ok" | "refused" }
  | { report: { taken: number; queued: number } }
  | { hostCloses: true };
type Checked = Step & { amount: number; lows: number };

interface Case {
  name: string;
  threshold: number;
  steps: Checked[];
}

const cases: Case[] = [
  {
    name: "send grows it at once, before the host has seen the bytes",
    threshold: 0,
    steps: [
      { send: 1000, amount: 1000, lows: 0 },
      { send: 500, amount: 1500, lows: 0 },
      { answer: "ok", amount: 1500, lows: 0 },
    ],
  },
  {
    name: "the host's reports shrink it, whether they come before or after the send's answer",
    threshold: 0,
    steps: [
      { send: 3000, amount: 3000, lows: 0 },
      { report: { taken: 3000, queued: 3000 }, amount: 3000, lows: 0 },
      { answer: "ok", amount: 3000, lows: 0 },
      { report: { taken: 3000, queued: 1200 }, amount: 1200, lows: 0 },
      { send: 100, amount: 1300, lows: 0 },
      { answer: "ok", amount: 1300, lows: 0 },
      { report: { taken: 3100, queued: 1300 }, amount: 1300, lows: 0 },
      { report: { taken: 3100, queued: 0 }, amount: 0, lows: 1 },
    ],
  },
  {
    name: "the low event fires once each time the amount falls to the threshold",
    threshold: 1000,
    steps: [
      { send: 5000, amount: 5000, lows: 0 },
      { report: { taken: 5000, queued: 5000 }, amount: 5000, lows: 0 },
      { report: { taken: 5000, queued: 2500 }, amount: 2500, lows: 0 },
      { report: { taken: 5000, queued: 1000 }, amount: 1000, lows: 1 },
      { report: { taken: 5000, queued: 400 }, amount: 400, lows: 1 },
      { send: 2000, amount: 2400, lows: 1 },
      { report: { taken: 7000, queued: 2400 }, amount: 2400, lows: 1 },
      { report: { taken: 7000, queued: 900 }, amount: 900, lows: 2 },
    ],
  },
  {
    name: "bytes still on their way to the host keep it above the threshold",
    threshold: 1000,
    steps: [
      { send: 4000, amount: 4000, lows: 0 },
      { report: { taken: 4000, queued: 4000 }, amount: 4000, lows: 0 },
      { send: 800, amount: 4800, lows: 0 },
      { report: { taken: 4000, queued: 500 }, amount: 1300, lows: 0 },
      { report: { taken: 4800, queued: 1000 }, amount: 1000, lows: 1 },
    ],
  },
  {
    name: "a refused request's bytes leave it, and what went is reported by the host",
    threshold: 0,
    steps: [
      { send: 700, amount: 700, lows: 0 },
      { answer: "refused", amount: 0, lows: 1 },
      { report: { taken: 700, queued: 0 }, amount: 0, lows: 1 },
      { send: 300, amount: 300, lows: 1 },
      { report: { taken: 1000, queued: 300 }, amount: 300, lows: 1 },
    ],
  },
  {
    name: "a closed channel keeps its last figure and fires no more events",
    threshold: 0,
    steps: [
      { send: 2000, amount: 2000, lows: 0 },
      { report: { taken: 2000, queued: 2000 }, amount: 2000, lows: 0 },
      { hostCloses: true, amount: 2000, lows: 0 },
      { report: { taken: 2000, queued: 0 }, amount: 2000, lows: 0 },
    ],
  },
];

describe("a host data channel's bufferedAmount", () => {
  let host: FakeHost;
  let router: RtcRouter;
  let pending: { resolve: () => void; reject: (reason: string) => void }[];

  beforeEach(async () => {
    host = installFakeHost();
    pending = [];
    const held = () =>
      new Promise<null>((resolve, reject) => {
        pending.push({ resolve: () => resolve(null), reject });
      });
    host
      .respond("rtc.send", held)
      .respond("rtc.send_many", held)
      .respond("rtc.set_buffered_amount_low_threshold", () => null);
    router = new RtcRouter();
    await router.start();
  });

  async function run(step: Step, dc: HostDataChannel): Promise<void> {
    if ("send" in step) {
      dc.send(new Uint8Array(step.send));
    } else if ("answer" in step) {
      await settle();
      const request = pending.shift();
      if (!request) throw new Error("no request to answer");
      if (step.answer === "ok") request.resolve();
      else request.reject("data channel is closed, not open");
    } else if ("report" in step) {
      host.emit("rtc-bufferedamount", {
        channel: CHANNEL,
        taken: step.report.taken,
        bufferedAmount: step.report.queued,
      });
    } else {
      host.emit("rtc-close", { channel: CHANNEL });
    }
    await settle();
  }

  it.each(cases)("$name", async ({ threshold, steps }) => {
    const dc = new HostDataChannel(router, { label: "c", readyState: "open" }, CHANNEL);
    dc.bufferedAmountLowThreshold = threshold;
    let lows = 0;
    dc.onbufferedamountlow = () => lows++;
    dc.onerror = () => {};
    for (const [at, { amount, lows: expected, ...step }] of steps.entries()) {
      await run(step as Step, dc);
      expect([at, dc.bufferedAmount, lows]).toEqual([at, amount, expected]);
    }
  });

  it("each request carries the running count of bytes sent, which the host's reports echo", async () => {
    const dc = new HostDataChannel(router, { label: "c", readyState: "open" }, CHANNEL);
    dc.send(new Uint8Array(10));
    dc.send(new Uint8Array(20));
    dc.send(new Uint8Array(30));
    await settle();
    pending.shift()?.resolve();
    await settle();
    expect(host.callsOf("rtc.send").map((args) => args.upTo)).toEqual([10]);
    expect(host.callsOf("rtc.send_many").map((args) => args.upTo)).toEqual([60]);
    // Another sender's bytes on the same host channel show in its queue, not in the count.
    host.emit("rtc-bufferedamount", { channel: CHANNEL, taken: 10, bufferedAmount: 5000 });
    expect(dc.bufferedAmount).toBe(50 + 5000);
  });

  it("tells the host its low threshold, which is a whole number of bytes", async () => {
    const dc = new HostDataChannel(router, { label: "c", readyState: "open" }, CHANNEL);
    dc.bufferedAmountLowThreshold = 5_000_000;
    dc.bufferedAmountLowThreshold = 5_000_000;
    dc.bufferedAmountLowThreshold = 1.5;
    await settle();
    expect(dc.bufferedAmountLowThreshold).toBe(1);
    expect(host.callsOf("rtc.set_buffered_amount_low_threshold")).toEqual([
      { channel: CHANNEL, threshold: 5_000_000 },
      { channel: CHANNEL, threshold: 1 },
    ]);
  });

  it("refuses to send once closed", async () => {
    const dc = new HostDataChannel(router, { label: "c", readyState: "open" }, CHANNEL);
    host.emit("rtc-close", { channel: CHANNEL });
    expect(() => dc.send(new Uint8Array(1))).toThrow(/closed/);
    expect(dc.bufferedAmount).toBe(0);
  });
});
