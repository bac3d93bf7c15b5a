import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { RELAY_PEER_LEFT } from "../signalling/relayChannel";
import type { Progress } from "./progress";
import { runShare, type ShareView } from "./shareFlow";
import { FakeTransfer, fakeServices, fileOf } from "./testing/fakes";

// Records what the share asked the window to show.
function recordingView() {
  const shown: unknown[][] = [];
  let current = true;
  const view: ShareView = {
    isCurrent: () => current,
    showLink: (link) => shown.push(["link", link]),
    showConnecting: () => shown.push(["connecting"]),
    showTransferring: () => shown.push(["transferring"]),
    showWaiting: () => shown.push(["waiting"]),
    showFileIndex: (index) => shown.push(["fileIndex", index]),
    showProgress: (progress: Progress) => shown.push(["progress", progress]),
    showFinished: () => shown.push(["finished"]),
    showError: (text) => shown.push(["error", text]),
  };
  return { view, shown, leave: () => (current = false) };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("share flow", () => {
  beforeEach(() => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  async function started(files: File[]) {
    const { services, shares } = fakeServices();
    const recorder = recordingView();
    const done = runShare(files, services, recorder.view);
    await flush();
    return { services, share: shares[0], done, ...recorder };
  }

  test("a share shows its link, connects, serves the files and finishes in list order", async () => {
    const files = [fileOf("a.txt", 100), fileOf("b.txt", 300)];
    const { services, share, done, shown } = await started(files);
    share.onLink("https://skiffly.app/quick#k,id,R");
    share.onConnecting?.();
    const transfer = new FakeTransfer();
    share.complete(transfer);
    await done;
    expect(transfer.served).toBe(files);

    transfer.begin();
    transfer.report(100, true);
    transfer.begin();
    transfer.report(150);
    expect(services.notify).not.toHaveBeenCalled();
    transfer.report(300, true);

    expect(shown).toEqual([
      ["link", "https://skiffly.app/quick#k,id,R"],
      ["connecting"],
      ["transferring"],
      ["fileIndex", 0],
      ["progress", { current: 100, total: 400, fileIndex: 0 }],
      ["fileIndex", 1],
      ["progress", { current: 250, total: 400, fileIndex: 1 }],
      ["progress", { current: 400, total: 400, fileIndex: 1 }],
      ["finished"],
    ]);
    expect(services.notify).toHaveBeenCalledExactlyOnceWith("Transfer Complete", "2 files sent");
  });

  test("one file finishing reads 1 file sent", async () => {
    const { services, share, done } = await started([fileOf("a.txt", 5)]);
    const transfer = new FakeTransfer();
    share.complete(transfer);
    await done;
    transfer.report(5, true);
    expect(services.notify).toHaveBeenCalledExactlyOnceWith("Transfer Complete", "1 file sent");
  });

  test.each([
    [
      "its message",
      new Error("Connection timeout - signaling server unreachable"),
      "Connection timeout - signaling server unreachable",
    ],
    ["its text form when it has no message", "offline", "offline"],
    ["its text form when the message is empty", new Error(""), "Error"],
  ])("a share that cannot start shows %s", async (_, error, text) => {
    const { share, done, shown } = await started([fileOf("a.txt", 1)]);
    share.fail(error);
    await done;
    expect(shown).toEqual([["error", text]]);
  });

  test.each([
    ["its message", new Error("User canceled"), "User canceled"],
    ["Connection lost without a message", {}, "Connection lost"],
  ])("a transfer error shows %s", async (_, error, text) => {
    const { share, done, shown } = await started([fileOf("a.txt", 1)]);
    const transfer = new FakeTransfer();
    share.complete(transfer);
    await done;
    transfer.fail(error);
    transfer.report(1, true);
    expect(shown).toEqual([["transferring"], ["error", text]]);
  });

  test.each([
    ["the channel closing", "Connection lost"],
    ["the relay saying the recipient left", RELAY_PEER_LEFT],
  ])("once every file is done, %s does not turn the window to an error", async (_name, text) => {
    const { services, share, done, shown } = await started([fileOf("a.txt", 1)]);
    const transfer = new FakeTransfer();
    share.complete(transfer);
    await done;
    transfer.report(1, true);
    transfer.fail(new Error(text));
    transfer.report(1, true);
    expect(shown.at(-1)).toEqual(["finished"]);
    expect(services.notify).toHaveBeenCalledTimes(1);
  });

  test("a lost connection waits with the progress kept; the returning recipient's transfer goes on counting, and only it", async () => {
    const files = [fileOf("a.txt", 100), fileOf("b.txt", 300)];
    const { services, share, done, shown } = await started(files);
    const first = new FakeTransfer();
    share.complete(first);
    await done;
    first.begin();
    first.report(100, true);
    first.begin();
    first.report(150);
    first.drop();
    const second = new FakeTransfer();
    first.resume(second);
    // The old transfer's late events change nothing.
    first.report(200);
    second.begin();
    second.report(300, true);
    expect(shown).toEqual([
      ["transferring"],
      ["fileIndex", 0],
      ["progress", { current: 100, total: 400, fileIndex: 0 }],
      ["fileIndex", 1],
      ["progress", { current: 250, total: 400, fileIndex: 1 }],
      ["waiting"],
      ["transferring"],
      ["fileIndex", 1],
      ["progress", { current: 400, total: 400, fileIndex: 1 }],
      ["finished"],
    ]);
    expect(second.served).toBe(files);
    expect(services.notify).toHaveBeenCalledExactlyOnceWith("Transfer Complete", "2 files sent");
  });

  test("a share that waited too long shows the reason; one that is over does not wait", async () => {
    const { share, done, shown } = await started([fileOf("a.txt", 1)]);
    const transfer = new FakeTransfer();
    share.complete(transfer);
    await done;
    transfer.drop();
    transfer.fail(new Error("Connection lost"));
    transfer.drop();
    expect(shown).toEqual([["transferring"], ["waiting"], ["error", "Connection lost"]]);
  });

  test("a further recipient's candidates do not move a running transfer back to connecting", async () => {
    const { share, done, shown } = await started([fileOf("a.txt", 1)]);
    share.complete(new FakeTransfer());
    await done;
    share.onConnecting?.();
    expect(shown).toEqual([["transferring"]]);
  });

  test("a share the window has left changes nothing, whatever arrives later", async () => {
    const { services, share, done, shown, leave } = await started([fileOf("a.txt", 1)]);
    share.onLink("https://skiffly.app/quick#k,id,R");
    const transfer = new FakeTransfer();
    share.complete(transfer);
    await done;
    leave();
    share.onConnecting?.();
    transfer.begin();
    transfer.report(1, true);
    transfer.fail(new Error("Connection lost"));
    expect(shown).toEqual([["link", "https://skiffly.app/quick#k,id,R"], ["transferring"]]);
    expect(services.notify).not.toHaveBeenCalled();
  });

  test("a start that completes or fails after the window has left is ignored", async () => {
    const first = await started([fileOf("a.txt", 1)]);
    first.leave();
    first.share.onLink("https://skiffly.app/quick#k,id,R");
    const transfer = new FakeTransfer();
    first.share.complete(transfer);
    await first.done;
    expect(transfer.served).toBeNull();
    expect(first.shown).toEqual([]);

    const second = await started([fileOf("a.txt", 1)]);
    second.leave();
    second.share.fail(new Error("Could not connect to remote peer"));
    await second.done;
    expect(second.shown).toEqual([]);
  });

  test("no log line carries the link", async () => {
    const log = vi.spyOn(console, "log");
    const { share, done } = await started([fileOf("a.txt", 1)]);
    share.onLink("https://skiffly.app/quick#SECRETKEY,id,R");
    share.complete(new FakeTransfer());
    await done;
    expect(JSON.stringify(log.mock.calls)).not.toContain("SECRETKEY");
  });
});
