import type { ListedFile } from "./FileList";
import { FileList } from "./FileList";
import { QrCode } from "./QrCode";
import { linkWithoutScheme } from "./shareLink";

interface Props {
  connecting: boolean;
  files: readonly ListedFile[];
  leftOut: string;
  link: string | null;
  copied: boolean;
  onCopy(): void;
  onEmail(): void;
  onCancel(): void;
}

// The link with its QR code while waiting for and connecting to a recipient.
export function SharePanel(props: Props) {
  const { link } = props;
  return (
    <div class="share-panel">
      <div class="qr-container">
        {link !== null ? (
          <QrCode text={link} />
        ) : (
          <div class="qr-loading">
            <div class="spinner" aria-hidden="true" />
            <p>Generating link...</p>
          </div>
        )}
      </div>
      <div class="share-info">
        <p class="share-status" role="status">
          {props.connecting ? (
            <>
              <span class="pulse orange" aria-hidden="true" />
              {" Connecting..."}
            </>
          ) : (
            <>
              <span class="pulse green" aria-hidden="true" />
              {" Waiting for recipient"}
            </>
          )}
        </p>
        <FileList files={props.files} />
        {props.leftOut && <p class="left-out">{props.leftOut}</p>}
        {link !== null && (
          <div class="share-link">
            <span class="link-text">{linkWithoutScheme(link)}</span>
          </div>
        )}
        {link !== null && (
          <div class="share-actions">
            <button type="button" class="btn btn-primary" data-autofocus onClick={props.onCopy}>
              {props.copied ? "Copied!" : "Copy Link"}
            </button>
            <button type="button" class="btn btn-secondary" onClick={props.onEmail}>
              Email
            </button>
          </div>
        )}
        <button
          type="button"
          class="btn-text"
          data-autofocus={link === null ? true : undefined}
          onClick={props.onCancel}
        >
          Cancel
        </button>
      </div>
    </div>
  );
}
