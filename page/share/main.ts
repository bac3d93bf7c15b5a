// The recipient's share page: reads the link's fragment, reaches the sender through the
// signalling server and saves the files that it offers.
import { BrowserSignallingSocket } from "../signalling/browserSocket";
import { useSignallingSocket } from "../signalling/connection";
import { closeAllSessions } from "../signalling/sessions";
import { SETTINGS } from "../settings";
import type { FileInfo } from "../transfer/packets";
import { parseShareFragment, relayForced } from "./link";
import {
  CANCELED,
  openShare,
  type FileSink,
  type ReceiveLimits,
  type ShareConnection,
} from "./receiver";
import { downloadSinkFor } from "./saveChoice";
import { canPickFolder, digestingSink, pickFolderSink } from "./sinks";
import { probeStorage, storageEstimate, type StorageProbe } from "./storageProbe";
import { shareLayout } from "./shareFolder";
import { namedSignallingUrl, signallingUrlFor } from "./signallingUrl";
import { mountView, type ShareView } from "./view";
import "./style.css";

/**
 * Set by a test before the page loads: every saved file's path, size and SHA-256, and the way
 * the page chose to save them; and shorter limits than a recipient's, where a test needs them.
 */
interface ShareTestHook {
  files: { path: string; size: number; sha256: string }[];
  sink?: string;
  limits?: Partial<ReceiveLimits>;
  relayOnReconnect?: boolean;
}

declare global {
  interface Window {
    __shareTest?: ShareTestHook;
  }
}

function messageOf(error: unknown): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === "string" && message !== "" ? message : "Connection lost";
}

async function chooseSink(
  files: readonly FileInfo[],
  storage: Promise<StorageProbe>,
): Promise<FileSink | undefined> {
  const hook = window.__shareTest;
  let sink: FileSink | undefined;
  if (canPickFolder()) {
    sink = await pickFolderSink(files);
    if (hook) hook.sink = "folder";
  } else {
    const found = downloadSinkFor(files, await storage, await storageEstimate(), (kind) => {
      console.log("[share] Saving by", kind);
      if (hook) hook.sink = kind;
    });
    if (found instanceof Error) throw found;
    sink = found;
  }
  if (!sink || !hook) return sink;
  return digestingSink(sink, (record: FileInfo, size, sha256) =>
    hook.files.push({ path: record.relativePath || record.name, size, sha256 }),
  );
}

async function receive(
  view: ShareView,
  share: ShareConnection,
  storage: Promise<StorageProbe>,
): Promise<void> {
  let sink: FileSink | undefined;
  try {
    sink = await chooseSink(share.files, storage);
  } catch (error) {
    console.error("[share] No place to save the files:", error);
    view.setState("error", messageOf(error));
    await share.refuse(messageOf(error));
    return;
  }
  if (!sink) return;
  view.setState("receiving", "Receiving...");
  try {
    await share.receiveAll(sink, {
      onprogress: (index, now) => view.setFileProgress(index, now),
      onfilesaved: (index) => view.setFileSaved(index),
      onreconnecting: (since) => view.showReconnecting(since),
      onreconnected: () => view.setState("receiving", "Receiving..."),
    });
    const count = share.files.length;
    view.setState("done", count === 1 ? "1 file received" : `${count} files received`);
  } catch (error) {
    if (messageOf(error) === CANCELED) return;
    console.error("[share] Receiving failed:", error);
    view.setState("error", messageOf(error));
  }
}

async function start(root: HTMLElement): Promise<void> {
  const view = mountView(root);
  const address = parseShareFragment(location.hash);
  if (address instanceof Error) {
    view.setState("error", address.message);
    return;
  }
  useSignallingSocket(
    new BrowserSignallingSocket(),
    signallingUrlFor(location, namedSignallingUrl(document), SETTINGS),
  );
  // Leaving the page ends the peer connection and logs the session out.
  window.addEventListener("pagehide", () => closeAllSessions());

  view.setState("connecting", "Connecting to the sender...");
  let share: ShareConnection;
  try {
    const hook = window.__shareTest;
    share = await openShare(
      address,
      relayForced(location.search),
      hook?.limits,
      hook?.relayOnReconnect === true,
    );
  } catch (error) {
    console.error("[share] Could not open the share:", error);
    view.setState("error", messageOf(error));
    return;
  }
  share.onerror = (error) => view.setState("error", messageOf(error));
  share.idleHooks = {
    onreconnecting: (since) => view.showReconnecting(since),
    onreconnected: () => view.setState("ready", "Ready to download"),
  };
  // Names that cannot be saved are refused before anything is asked for.
  const layout = shareLayout(share.files);
  if (layout instanceof Error) {
    view.setState("error", layout.message);
    share.close();
    return;
  }
  view.showFiles(share.files, share.relay);
  view.setState("ready", "Ready to download");
  // Found out while the recipient reads the list; left-behind files are swept meanwhile.
  const storage = probeStorage();
  // One receipt at a time: finding the way to save can take a moment after the click.
  let receiving = false;
  view.onDownload(() => {
    if (receiving) return;
    receiving = true;
    void receive(view, share, storage).finally(() => (receiving = false));
  });
  view.onResume(() => share.resumeNow());
  // Back online: the sender is tried again at once rather than at the next pause's end.
  window.addEventListener("online", () => share.resumeNow());
  view.onCancel(() => {
    view.setState("canceled", "Canceled");
    share.cancel().catch((error: unknown) => console.error("[share] Cancel not sent:", error));
  });
}

const root = document.getElementById("share");
if (root) void start(root);
