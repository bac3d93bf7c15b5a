import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { DropZone } from "./DropZone";
import { Frame } from "./Frame";
import { ErrorPanel, SuccessPanel } from "./ResultPanels";
import { SharePanel } from "./SharePanel";
import { TransferPanel } from "./TransferPanel";
import { NO_PROGRESS, type Progress } from "./progress";
import type { AppServices } from "./services";
import { runShare, type ShareView } from "./shareFlow";
import { mailtoUrl } from "./shareLink";
import { ShareState } from "./shareState";
import { runUpdateCheck } from "./updateCheck";

const COPIED_MS = 2000;

interface WindowState {
  state: ShareState;
  files: File[];
  link: string | null;
  progress: Progress;
  errorText: string | null;
}

const IDLE_WINDOW: WindowState = {
  state: ShareState.IDLE,
  files: [],
  link: null,
  progress: NO_PROGRESS,
  errorText: null,
};

// The share window: one panel per state, and the share flow that moves between them.
export function App({ services }: { services: AppServices }) {
  const [win, setWin] = useState<WindowState>(IDLE_WINDOW);
  const [dragging, setDragging] = useState(false);
  const [copied, setCopied] = useState(false);
  const filesInput = useRef<HTMLInputElement>(null);
  const folderInput = useRef<HTMLInputElement>(null);
  // Read by event handlers between renders, so kept in step by hand.
  const current = useRef<WindowState>(IDLE_WINDOW);
  // Each share, each reset and the unmount take a new generation; a share whose
  // generation is no longer the window's changes nothing.
  const generation = useRef(0);
  const copyTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const update = (patch: Partial<WindowState>) => {
    current.current = { ...current.current, ...patch };
    setWin(current.current);
  };

  const startShare = (files: File[]) => {
    if (files.length === 0 || current.current.state !== ShareState.IDLE) return;
    const share = ++generation.current;
    update({
      state: ShareState.WAITING,
      files,
      link: null,
      progress: NO_PROGRESS,
      errorText: null,
    });
    const view: ShareView = {
      isCurrent: () => generation.current === share,
      showLink: (link) => update({ link }),
      showConnecting: () => update({ state: ShareState.CONNECTING }),
      showTransferring: () => update({ state: ShareState.TRANSFERRING }),
      showFileIndex: (fileIndex) =>
        update({ progress: { ...current.current.progress, fileIndex } }),
      showProgress: (progress) => update({ progress }),
      showFinished: () => update({ state: ShareState.FINISHED }),
      showError: (errorText) => update({ state: ShareState.ERROR, errorText }),
    };
    void runShare(files, services, view);
  };

  // The share the window leaves is closed as well, so that nothing more is sent
  // once the user no longer sees it.
  const reset = () => {
    generation.current++;
    try {
      services.closeAllSessions();
    } catch (error) {
      console.warn("[App] Closing the share's sessions failed:", error);
    }
    closeSignalling(services);
    // "Copied!" belonged to the link that is gone.
    copyTimers.current.forEach(clearTimeout);
    copyTimers.current.clear();
    setCopied(false);
    update(IDLE_WINDOW);
  };

  const onDragOver = (event: JSX.TargetedDragEvent<HTMLDivElement>) => {
    event.preventDefault();
    setDragging(true);
  };
  const onDrop = (event: JSX.TargetedDragEvent<HTMLDivElement>) => {
    event.preventDefault();
    setDragging(false);
    startShare(Array.from(event.dataTransfer?.files ?? []));
  };
  const onChosen = (event: JSX.TargetedEvent<HTMLInputElement>) => {
    const input = event.currentTarget;
    const chosen = Array.from(input.files ?? []);
    // Cleared so that choosing the same files again reports a change.
    input.value = "";
    startShare(chosen);
  };

  const copyLink = () => {
    const { link } = current.current;
    if (link === null) return;
    const share = generation.current;
    services.writeClipboard(link).then(
      () => {
        if (generation.current !== share) return;
        setCopied(true);
        const timer = setTimeout(() => {
          copyTimers.current.delete(timer);
          setCopied(false);
        }, COPIED_MS);
        copyTimers.current.add(timer);
      },
      (error: unknown) => console.error("Copy failed:", error),
    );
  };

  const emailLink = () => {
    const { link } = current.current;
    if (link === null) return;
    services
      .openUrl(mailtoUrl(link))
      .catch((error: unknown) => console.error("[App] Opening the e-mail draft failed:", error));
  };

  useEffect(() => {
    // Set as attributes: the folder chooser's property forms are booleans that would
    // turn the empty value into false.
    folderInput.current?.setAttribute("webkitdirectory", "");
    folderInput.current?.setAttribute("directory", "");
    const cancel = (event: Event) => event.preventDefault();
    document.addEventListener("contextmenu", cancel);
    // A drop that misses the drop zone must not make the web view open the file.
    document.addEventListener("dragover", cancel);
    document.addEventListener("drop", cancel);
    const stopListening = services.onFocusChanged((focused) => {
      if (focused || current.current.state !== ShareState.IDLE) return;
      services
        .hideWindow()
        .catch((error: unknown) => console.warn("[App] Hiding the window failed:", error));
    });
    void runUpdateCheck(services);
    const timers = copyTimers.current;
    return () => {
      document.removeEventListener("contextmenu", cancel);
      document.removeEventListener("dragover", cancel);
      document.removeEventListener("drop", cancel);
      stopListening();
      timers.forEach(clearTimeout);
      generation.current++;
      closeSignalling(services);
    };
  }, []);

  return (
    <Frame>
      <input ref={filesInput} type="file" multiple hidden onChange={onChosen} />
      <input ref={folderInput} id="folderInput" type="file" hidden onChange={onChosen} />
      {panelOf(win, {
        dragging,
        copied,
        onDragOver,
        onDragLeave: () => setDragging(false),
        onDrop,
        onPickFiles: () => filesInput.current?.click(),
        onPickFolder: () => folderInput.current?.click(),
        onCopy: copyLink,
        onEmail: emailLink,
        onReset: reset,
      })}
    </Frame>
  );
}

interface PanelActions {
  dragging: boolean;
  copied: boolean;
  onDragOver(event: JSX.TargetedDragEvent<HTMLDivElement>): void;
  onDragLeave(): void;
  onDrop(event: JSX.TargetedDragEvent<HTMLDivElement>): void;
  onPickFiles(): void;
  onPickFolder(): void;
  onCopy(): void;
  onEmail(): void;
  onReset(): void;
}

function panelOf(win: WindowState, actions: PanelActions) {
  switch (win.state) {
    case ShareState.IDLE:
      return (
        <DropZone
          dragging={actions.dragging}
          onDragOver={actions.onDragOver}
          onDragLeave={actions.onDragLeave}
          onDrop={actions.onDrop}
          onPickFiles={actions.onPickFiles}
          onPickFolder={actions.onPickFolder}
        />
      );
    case ShareState.WAITING:
    case ShareState.CONNECTING:
      return (
        <SharePanel
          connecting={win.state === ShareState.CONNECTING}
          files={win.files}
          link={win.link}
          copied={actions.copied}
          onCopy={actions.onCopy}
          onEmail={actions.onEmail}
          onCancel={actions.onReset}
        />
      );
    case ShareState.TRANSFERRING:
      return <TransferPanel files={win.files} progress={win.progress} onCancel={actions.onReset} />;
    case ShareState.FINISHED:
      return <SuccessPanel count={win.files.length} onShareMore={actions.onReset} />;
    case ShareState.ERROR:
      return <ErrorPanel message={win.errorText ?? ""} onTryAgain={actions.onReset} />;
  }
}

// Not waited for: the window is idle at once whatever the connection does.
function closeSignalling(services: AppServices): void {
  Promise.resolve()
    .then(() => services.closeWebSocket())
    .catch((error: unknown) =>
      console.warn("[App] Closing the signalling connection failed:", error),
    );
}
