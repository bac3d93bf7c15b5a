import type { ComponentChildren } from "preact";

// What the header offers where no tray holds the window: it is then an ordinary window.
export interface WindowActions {
  minimize: () => void;
  quit: () => void;
}

// Start at login, once the host has said whether it is on.
export interface AutostartToggle {
  enabled: boolean;
  set: (enabled: boolean) => void;
}

// The panel every state shares: word mark, the current content, and the footer line. With
// `actions` (no tray to quit from or to hide into) the header carries Minimise and Quit; with
// `autostart`, a switch for starting at login.
export function Frame({
  children,
  actions,
  autostart,
}: {
  children: ComponentChildren;
  actions?: WindowActions;
  autostart?: AutostartToggle;
}) {
  return (
    <div class="app">
      <header class="header">
        {autostart && (
          <label class="autostart">
            <input
              type="checkbox"
              checked={autostart.enabled}
              onChange={(event) => autostart.set(event.currentTarget.checked)}
            />
            Start at login
          </label>
        )}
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
