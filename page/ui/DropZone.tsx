import type { JSX } from "preact";

interface Props {
  dragging: boolean;
  onDragOver(event: JSX.TargetedDragEvent<HTMLDivElement>): void;
  onDragLeave(): void;
  onDrop(event: JSX.TargetedDragEvent<HTMLDivElement>): void;
  onPickFiles(): void;
  onPickFolder(): void;
}

// The drop zone: a button that opens the chooser for files (Enter and Space too), with the
// choice between files and a folder beside it; drops land anywhere on it.
export function DropZone(props: Props) {
  return (
    <div
      class={props.dragging ? "dropzone drag-over" : "dropzone"}
      onDragOver={props.onDragOver}
      onDragLeave={props.onDragLeave}
      onDrop={props.onDrop}
    >
      <div class="drop-content">
        <button type="button" class="drop-target" data-autofocus onClick={props.onPickFiles}>
          <span class="drop-icon" aria-hidden="true">
            <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5">
              <path d="M12 16V4m0 0l-4 4m4-4l4 4" />
              <path d="M3 16v2a2 2 0 002 2h14a2 2 0 002-2v-2" />
            </svg>
          </span>
          <span class="drop-text">Drop files here to share</span>
        </button>
        <div class="browse-options">
          <button type="button" class="browse-btn" onClick={props.onPickFiles}>
            Files
          </button>
          <span class="browse-divider">or</span>
          <button type="button" class="browse-btn" onClick={props.onPickFolder}>
            Folder
          </button>
        </div>
      </div>
    </div>
  );
}
