import type { ComponentChildren } from "preact";

// What the header offers where no tray holds the window: it is then an ordinary window.
export interface WindowActions {
  minimize: () => void;
  quit: () => void;
}

// The panel every state shares: word mark, the current content, and the footer line. With
// `actions` (no tray to quit from or to hide into) the header carries Minimise and Quit.
export function Frame({
  children,
  actions,
}: {
  children: ComponentChildren;
  actions?: WindowActions;
}) {
  return (
    <div class="app">
      <header class="header">
        <h1 class="logo">
          Skiff<span class="accent">ly</span>
        </h1>
        {actions && (
          <div class="window-actions">
            <button type="button" class="window-action" onClick={actions.minimize}>
              Minimise
            </button>
            <button type="button" class="window-action quit" onClick={actions.quit}>
              Quit
            </button>
          </div>
        )}
      </header>
      <main class="main">{children}</main>
      <footer class="footer">
        <p>End-to-end encrypted • Peer-to-peer</p>
      </footer>
    </div>
  );
}
