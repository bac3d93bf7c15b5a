import { fileCount } from "./progress";

// "Sent!" is announced as it appears; Share More takes the focus.
export function SuccessPanel(props: { count: number; onShareMore(): void }) {
  return (
    <div class="success-panel">
      <div class="success-icon" aria-hidden="true">
        ✓
      </div>
      <div role="status">
        <p class="success-title">Sent!</p>
        <p class="success-subtitle">{`${fileCount(props.count)} transferred`}</p>
      </div>
      <button type="button" class="btn btn-primary" data-autofocus onClick={props.onShareMore}>
        Share More
      </button>
    </div>
  );
}

// The failure is announced at once; Try Again takes the focus.
export function ErrorPanel(props: { message: string; onTryAgain(): void }) {
  return (
    <div class="error-panel">
      <div class="error-icon" aria-hidden="true">
        !
      </div>
      <div role="alert">
        <p class="error-title">Failed</p>
        <p class="error-message">{props.message}</p>
      </div>
      <button type="button" class="btn btn-primary" data-autofocus onClick={props.onTryAgain}>
        Try Again
      </button>
    </div>
  );
}
