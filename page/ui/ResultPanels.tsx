import { fileCount } from "./progress";

export function SuccessPanel(props: { count: number; onShareMore(): void }) {
  return (
    <div class="success-panel">
      <div class="success-icon">✓</div>
      <p class="success-title">Sent!</p>
      <p class="success-subtitle">{`${fileCount(props.count)} transferred`}</p>
      <button type="button" class="btn btn-primary" onClick={props.onShareMore}>
        Share More
      </button>
    </div>
  );
}

export function ErrorPanel(props: { message: string; onTryAgain(): void }) {
  return (
    <div class="error-panel">
      <div class="error-icon">!</div>
      <p class="error-title">Failed</p>
      <p class="error-message">{props.message}</p>
      <button type="button" class="btn btn-primary" onClick={props.onTryAgain}>
        Try Again
      </button>
    </div>
  );
}
