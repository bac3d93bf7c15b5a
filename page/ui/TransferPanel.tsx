import { useRef } from "preact/hooks";
import type { ListedFile } from "./FileList";
import { FileList } from "./FileList";
import { formatSize } from "./formatSize";
import { percentage, type Progress } from "./progress";
import { useRateText } from "./useRateText";

const CIRCUMFERENCE = 283;
// The ring is 100 px across, so a unit of its dash is about a pixel. Progress reaches it four
// times a second; a step of a few percent is drawn at once, a longer one (a small share, or
// the first report) glides there over the time to the next report. A fill that glides all
// the time repaints the window at full frame rate for the whole share.
const GLIDE_MIN = 10;

export const RECIPIENT_AWAY = "Connection lost. Waiting for the recipient to come back...";
export const RECIPIENT_READING = "Waiting for the recipient to start the download...";

// The progress ring over all files, and the files with the one being sent marked. Until the
// recipient asks for the first file, and while it is away, the status says what the share
// waits for; the ring and the marks stay as they were.
export function TransferPanel(props: {
  files: readonly ListedFile[];
  progress: Progress;
  begun?: boolean;
  away?: boolean;
  onCancel(): void;
}) {
  const { progress } = props;
  const percent = percentage(progress);
  const rate = useRateText(progress.current, progress.total);
  // Hundredths keep the dash free of floating-point noise.
  const dash = Math.round(percent * CIRCUMFERENCE) / 100;
  const drawn = useRef(dash);
  const glides = Math.abs(dash - drawn.current) >= GLIDE_MIN;
  drawn.current = dash;
  return (
    <div class="transfer-panel">
      <div
        class="progress-ring"
        role="progressbar"
        aria-label="Sent"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-valuetext={`${percent}%, ${formatSize(progress.current)} of ${formatSize(progress.total)}`}
      >
        <svg viewBox="0 0 100 100" aria-hidden="true">
          <circle class="progress-bg" cx="50" cy="50" r="45" />
          <circle
            class={glides ? "progress-bar gliding" : "progress-bar"}
            cx="50"
            cy="50"
            r="45"
            stroke-dasharray={`${dash} ${CIRCUMFERENCE}`}
          />
        </svg>
        <span class="progress-text" aria-hidden="true">{`${percent}%`}</span>
      </div>
      <p class={props.away ? "transfer-status away" : "transfer-status"} role="status">
        {props.away ? RECIPIENT_AWAY : props.begun ? "Sending..." : RECIPIENT_READING}
      </p>
      <FileList files={props.files} activeIndex={progress.fileIndex} />
      <p class="transfer-info">
        {`${formatSize(progress.current)} / ${formatSize(progress.total)}`}
      </p>
      <p class="transfer-rate">{props.away ? "" : rate}</p>
      <button type="button" class="btn-text" data-autofocus onClick={props.onCancel}>
        Cancel
      </button>
    </div>
  );
}
