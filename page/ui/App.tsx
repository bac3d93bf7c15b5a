import { Component, createRef, type JSX } from "preact";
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

interface AppState {
  win: WindowState;
  dragging: boolean;
  copied: boolean;
}

// The share window: one panel per state, and the share flow that moves between them.
// A class component: the page needs no hooks module for it.
export class App extends Component<{ services: AppServices }, AppState> {
  state: AppState = { win: IDLE_WINDOW, dragging: false, copied: false };
  private readonly filesInput = createRef<HTMLInputElement>();
  private readonly folderInput = createRef<HTMLInputElement>();
  // Read by event handlers between renders, so kept in step by hand.
  private current = IDLE_WINDOW;
  // Each share, each reset and the unmount take a new generation; a share whose
  // generation is no longer the window's changes nothing.
  private generation = 0;
  private readonly copyTimers = new Set<ReturnType<typeof setTimeout>>();
  private stopListening = () => {};

  private update(patch: Partial<WindowState>) {
    this.current = { ...this.current, ...patch };
    this.setState({ win: this.current });
  }

  private startShare(files: File[]) {
    if (files.length === 0 || this.current.state !== ShareState.IDLE) return;
    const share = ++this.generation;
    this.update({
      state: ShareState.WAITING,
      files,
      link: null,
      progress: NO_PROGRESS,
      errorText: null,
    });
    const view: ShareView = {
      isCurrent: () => this.generation === share,
      showLink: (link) => this.update({ link }),
      showConnecting: () => this.update({ state: ShareState.CONNECTING }),
      showTransferring: () => this.update({ state: ShareState.TRANSFERRING }),
      showFileIndex: (fileIndex) =>
        this.update({ progress: { ...this.current.progress, fileIndex } }),
      showProgress: (progress) => this.update({ progress }),
      showFinished: () => this.update({ state: ShareState.FINISHED }),
      showError: (errorText) => this.update({ state: ShareState.ERROR, errorText }),
    };
    void runShare(files, this.props.services, view);
  }

  // The share the window leaves is closed as well, so that nothing more is sent
  // once the user no longer sees it.
  private reset = () => {
    const { services } = this.props;
    this.generation++;
    try {
      services.closeAllSessions();
    } catch (error) {
      console.warn("[App] Closing the share's sessions failed:", error);
    }
    closeSignalling(services);
    // "Copied!" belonged to the link that is gone.
    this.copyTimers.forEach(clearTimeout);
    this.copyTimers.clear();
    this.setState({ copied: false });
    this.update(IDLE_WINDOW);
  };

  private onDragOver = (event: JSX.TargetedDragEvent<HTMLDivElement>) => {
    event.preventDefault();
    this.setState({ dragging: true });
  };
  private onDrop = (event: JSX.TargetedDragEvent<HTMLDivElement>) => {
    event.preventDefault();
    this.setState({ dragging: false });
    this.startShare(Array.from(event.dataTransfer?.files ?? []));
  };
  private onChosen = (event: JSX.TargetedEvent<HTMLInputElement>) => {
    const input = event.currentTarget;
    const chosen = Array.from(input.files ?? []);
    // Cleared so that choosing the same files again reports a change.
    input.value = "";
    this.startShare(chosen);
  };

  private copyLink = () => {
    const { link } = this.current;
    if (link === null) return;
    const share = this.generation;
    this.props.services.writeClipboard(link).then(
      () => {
        if (this.generation !== share) return;
        this.setState({ copied: true });
        const timer = setTimeout(() => {
          this.copyTimers.delete(timer);
          this.setState({ copied: false });
        }, COPIED_MS);
        this.copyTimers.add(timer);
      },
      (error: unknown) => console.error("Copy failed:", error),
    );
  };

  private emailLink = () => {
    const { link } = this.current;
    if (link === null) return;
    this.props.services
      .openUrl(mailtoUrl(link))
      .catch((error: unknown) => console.error("[App] Opening the e-mail draft failed:", error));
  };

  componentDidMount() {
    const { services } = this.props;
    // Set as attributes: the folder chooser's property forms are booleans that would
    // turn the empty value into false.
    this.folderInput.current?.setAttribute("webkitdirectory", "");
    this.folderInput.current?.setAttribute("directory", "");
    document.addEventListener("contextmenu", cancel);
    // A drop that misses the drop zone must not make the web view open the file.
    document.addEventListener("dragover", cancel);
    document.addEventListener("drop", cancel);
    this.stopListening = services.onFocusChanged((focused) => {
      if (focused || this.current.state !== ShareState.IDLE) return;
      services
        .hideWindow()
        .catch((error: unknown) => console.warn("[App] Hiding the window failed:", error));
    });
    void runUpdateCheck(services);
  }

  componentWillUnmount() {
    document.removeEventListener("contextmenu", cancel);
    document.removeEventListener("dragover", cancel);
    document.removeEventListener("drop", cancel);
    this.stopListening();
    this.copyTimers.forEach(clearTimeout);
    this.generation++;
    closeSignalling(this.props.services);
  }

  render() {
    const { win, dragging, copied } = this.state;
    return (
      <Frame>
        <input ref={this.filesInput} type="file" multiple hidden onChange={this.onChosen} />
        <input
          ref={this.folderInput}
          id="folderInput"
          type="file"
          hidden
          onChange={this.onChosen}
        />
        {panelOf(win, {
          dragging,
          copied,
          onDragOver: this.onDragOver,
          onDragLeave: () => this.setState({ dragging: false }),
          onDrop: this.onDrop,
          onPickFiles: () => this.filesInput.current?.click(),
          onPickFolder: () => this.folderInput.current?.click(),
          onCopy: this.copyLink,
          onEmail: this.emailLink,
          onReset: this.reset,
        })}
      </Frame>
    );
  }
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
