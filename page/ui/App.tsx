import { Component, createRef, type JSX } from "preact";
import { DropZone } from "./DropZone";
import { listedName } from "./FileList";
import { Frame } from "./Frame";
import { ErrorPanel, SuccessPanel } from "./ResultPanels";
import { SharePanel } from "./SharePanel";
import { TransferPanel } from "./TransferPanel";
import { NO_PROGRESS, type Progress } from "./progress";
import { PROGRESS_PACE_MS, progressPace } from "./progressPace";
import type { AppServices } from "./services";
import { runShare, type ShareFile, type ShareView } from "./shareFlow";
import { mailtoUrl } from "./shareLink";
import { ShareState } from "./shareState";
import { runUpdateCheck } from "./updateCheck";

const COPIED_MS = 2000;

interface WindowState {
  state: ShareState;
  files: readonly ShareFile[];
  link: string | null;
  progress: Progress;
  errorText: string | null;
  // What the host's walk of a folder left out by design, said in one line.
  leftOut: string;
  // The recipient has asked for a file.
  fileBegun: boolean;
  // The connection to the recipient was lost: the share waits for it to come back.
  recipientAway: boolean;
}

const IDLE_WINDOW: WindowState = {
  state: ShareState.IDLE,
  files: [],
  link: null,
  progress: NO_PROGRESS,
  errorText: null,
  leftOut: "",
  fileBegun: false,
  recipientAway: false,
};

// The share window: one panel per state, and the share flow that moves between them.
// A class component, so that the page needs no hooks module; its state lives in shareWindow.
export class App extends Component<{ services: AppServices }> {
  private readonly window = shareWindow(this.props.services, () => this.forceUpdate());

  componentDidMount() {
    this.window.mount();
    this.window.rendered();
  }

  componentDidUpdate() {
    this.window.rendered();
  }

  componentWillUnmount() {
    this.window.unmount();
  }

  render() {
    return this.window.render();
  }
}

function shareWindow(services: AppServices, rerender: () => void) {
  let win = IDLE_WINDOW;
  let dragging = false;
  let copied = false;
  // Until the host says otherwise the tray offers Quit; without one the window does, and
  // Minimise, since it is then an ordinary window.
  let trayPresent = true;
  // Each share, each reset and the unmount take a new generation; a share whose
  // generation is no longer the window's changes nothing.
  let generation = 0;
  const copyTimers = new Set<ReturnType<typeof setTimeout>>();
  let stopListening = () => {};
  let stopFollowingTray = () => {};
  // Unknown until the host says; the switch shows once it is known.
  let autostart: boolean | undefined;
  let stopFollowingAutostart = () => {};
  const filesInput = createRef<HTMLInputElement>();
  const folderInput = createRef<HTMLInputElement>();

  // Each new screen (and the link's arrival) moves the focus to its main action, once drawn.
  let focusedScreen = "";
  const rendered = () => {
    const screen = `${win.state}|${win.link !== null}`;
    if (screen === focusedScreen) return;
    focusedScreen = screen;
    document.querySelector<HTMLElement>("[data-autofocus]")?.focus();
  };
  const update = (patch: Partial<WindowState>) => {
    win = { ...win, ...patch };
    rerender();
  };
  const setDragging = (value: boolean) => {
    dragging = value;
    rerender();
  };
  const setCopied = (value: boolean) => {
    copied = value;
    rerender();
  };

  // Files the host gave come with the texts of what it could not take: then nothing is shared,
  // and the window says why (an unreadable file, an empty folder).
  const startShare = (
    files: readonly ShareFile[],
    problems: readonly string[] = [],
    leftOut = "",
  ) => {
    if (win.state !== ShareState.IDLE) {
      if (files.length > 0) console.warn("[App] Files given while a share is under way ignored");
      return;
    }
    if (problems.length > 0) {
      console.warn("[App] Nothing shared:", problems.join(" | "));
      releaseHostFiles();
      ++generation;
      update({ state: ShareState.ERROR, files: [], errorText: problems.join("\n") });
      return;
    }
    if (files.length === 0) return;
    console.log("[App] Sharing", files.map(describe).join(" | "));
    if (leftOut) console.log("[App] Left out:", leftOut);
    const share = ++generation;
    update({
      state: ShareState.WAITING,
      files,
      link: null,
      progress: NO_PROGRESS,
      errorText: null,
      leftOut,
    });
    const pace = progressPace((progress) => generation === share && update({ progress }));
    const view: ShareView = {
      isCurrent: () => generation === share,
      showLink: (link) => update({ link }),
      showConnecting: () => update({ state: ShareState.CONNECTING }),
      showTransferring: () => update({ state: ShareState.TRANSFERRING, recipientAway: false }),
      showWaiting: () => {
        pace.flush();
        console.log("[App] Waiting for the recipient to come back");
        update({ recipientAway: true });
      },
      showFileIndex: (fileIndex) => {
        pace.flush();
        update({ progress: { ...win.progress, fileIndex }, fileBegun: true });
      },
      showProgress: (progress) => pace.push(progress),
      showFinished: () => {
        // The ring shows itself full for a moment before the window says "Sent!".
        pace.cancel();
        console.log("[App] All files sent");
        update({ progress: { ...win.progress, current: win.progress.total } });
        setTimeout(
          () => generation === share && update({ state: ShareState.FINISHED }),
          PROGRESS_PACE_MS,
        );
      },
      showError: (errorText) => {
        pace.cancel();
        console.warn("[App] Share ended:", errorText);
        update({ state: ShareState.ERROR, errorText });
      },
    };
    void runShare(files, services, view);
  };

  // The share the window leaves is closed as well, so that nothing more is sent
  // once the user no longer sees it.
  const reset = () => {
    generation++;
    // No share uses the host's files any more; the next choice brings its own.
    releaseHostFiles();
    try {
      services.closeAllSessions();
    } catch (error) {
      console.warn("[App] Closing the share's sessions failed:", error);
    }
    closeSignalling(services);
    // "Copied!" belonged to the link that is gone.
    copyTimers.forEach(clearTimeout);
    copyTimers.clear();
    copied = false;
    console.log("[App] Back to the drop zone");
    update(IDLE_WINDOW);
  };

  const releaseHostFiles = () => {
    services.hostFiles
      ?.release()
      .catch((error: unknown) => console.warn("[App] Releasing the host's files failed:", error));
  };
  // The host's chooser where there is a host; the page's own file inputs otherwise.
  const pick = (folder: boolean) => {
    const { hostFiles } = services;
    if (!hostFiles) {
      (folder ? folderInput : filesInput).current?.click();
      return;
    }
    hostFiles.choose(folder).then(
      ({ files, errors, leftOut }) => startShare(files, errors, leftOut),
      (error: unknown) => console.error("[App] The chooser failed:", error),
    );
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

  // Escape does what the screen's own way out does: Cancel, Try Again or Share More, and at the
  // drop zone hides the window (minimises it where no tray would bring it back).
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    if (win.state !== ShareState.IDLE) {
      reset();
      return;
    }
    (trayPresent ? services.hideWindow() : services.minimize()).catch((error: unknown) =>
      console.warn("[App] Putting the window away failed:", error),
    );
  };

  const copyLink = () => {
    const { link } = win;
    if (link === null) return;
    const share = generation;
    services.writeClipboard(link).then(
      () => {
        if (generation !== share) return;
        setCopied(true);
        const timer = setTimeout(() => {
          copyTimers.delete(timer);
          setCopied(false);
        }, COPIED_MS);
        copyTimers.add(timer);
      },
      (error: unknown) => console.error("Copy failed:", error),
    );
  };

  const emailLink = () => {
    const { link } = win;
    if (link === null) return;
    services
      .openUrl(mailtoUrl(link))
      .catch((error: unknown) => console.error("[App] Opening the e-mail draft failed:", error));
  };

  const mount = () => {
    // Set as attributes: the folder chooser's property forms are booleans that would
    // turn the empty value into false.
    folderInput.current?.setAttribute("webkitdirectory", "");
    folderInput.current?.setAttribute("directory", "");
    document.addEventListener("contextmenu", cancel);
    document.addEventListener("keydown", onKey);
    // A drop that misses the drop zone must not make the web view open the file.
    document.addEventListener("dragover", cancel);
    document.addEventListener("drop", cancel);
    const stops = [
      services.onWindowAway(() => {
        if (win.state !== ShareState.IDLE) return;
        services
          .hideWindow()
          .catch((error: unknown) => console.warn("[App] Hiding the window failed:", error));
      }),
    ];
    const { hostFiles } = services;
    if (hostFiles) {
      stops.push(
        hostFiles.onGiven(({ files, errors, leftOut }) => startShare(files, errors, leftOut)),
        hostFiles.onDrag(setDragging),
      );
      const mounted = generation;
      hostFiles.opened().then(
        (given) => {
          if (given && generation === mounted) startShare(given.files, given.errors, given.leftOut);
        },
        (error: unknown) => console.warn("[App] The files the app was started with:", error),
      );
    }
    stopListening = () => stops.forEach((stop) => stop());
    stopFollowingTray = services.onTrayChanged((present) => {
      trayPresent = present;
      rerender();
    });
    stopFollowingAutostart = services.onAutostartChanged((enabled) => {
      autostart = enabled;
      rerender();
    });
    void runUpdateCheck(services);
  };

  const autostartToggle = {
    get enabled() {
      return autostart === true;
    },
    set: (enabled: boolean) => {
      services.setAutostart(enabled).then(
        () => {
          autostart = enabled;
          rerender();
        },
        (error: unknown) => {
          console.warn("[App] Start at login could not be changed:", error);
          rerender();
        },
      );
    },
  };

  const windowActions = {
    minimize: () => {
      services
        .minimize()
        .catch((error: unknown) => console.warn("[App] Minimising the window failed:", error));
    },
    quit: () => {
      services.quit().catch((error: unknown) => console.error("[App] Quitting failed:", error));
    },
  };

  const unmount = () => {
    document.removeEventListener("contextmenu", cancel);
    document.removeEventListener("keydown", onKey);
    document.removeEventListener("dragover", cancel);
    document.removeEventListener("drop", cancel);
    stopListening();
    stopFollowingTray();
    stopFollowingAutostart();
    copyTimers.forEach(clearTimeout);
    generation++;
    closeSignalling(services);
  };

  const render = () => (
    <Frame
      actions={trayPresent ? undefined : windowActions}
      autostart={autostart === undefined ? undefined : autostartToggle}
    >
      <input ref={filesInput} type="file" multiple hidden onChange={onChosen} />
      <input ref={folderInput} id="folderInput" type="file" hidden onChange={onChosen} />
      {panelOf(win, {
        dragging,
        copied,
        onDragOver,
        onDragLeave: () => setDragging(false),
        onDrop,
        onPickFiles: () => pick(false),
        onPickFolder: () => pick(true),
        onCopy: copyLink,
        onEmail: emailLink,
        onReset: reset,
      })}
    </Frame>
  );

  return { mount, unmount, render, rendered };
}

// "album/a.txt (3 B)": what the log says of a file on offer.
function describe(file: ShareFile): string {
  return `${listedName(file)} (${file.size} B)`;
}

function cancel(event: Event) {
  event.preventDefault();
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
          leftOut={win.leftOut}
          link={win.link}
          copied={actions.copied}
          onCopy={actions.onCopy}
          onEmail={actions.onEmail}
          onCancel={actions.onReset}
        />
      );
    case ShareState.TRANSFERRING:
      return (
        <TransferPanel
          files={win.files}
          progress={win.progress}
          begun={win.fileBegun}
          away={win.recipientAway}
          onCancel={actions.onReset}
        />
      );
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
