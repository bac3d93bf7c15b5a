import type { ComponentChildren } from "preact";

// The panel every state shares: word mark, the current content, and the footer line. With
// `onQuit` (no tray to quit from) the header carries a Quit of its own.
export function Frame({ children, onQuit }: { children: ComponentChildren; onQuit?: () => void }) {
  return (
    <div class="app">
      <header class="header">
        <h1 class="logo">
          Skiff<span class="accent">ly</span>
        </h1>
        {onQuit && (
          <button type="button" class="quit" onClick={onQuit}>
            Quit
          </button>
        )}
      </header>
      <main class="main">{children}</main>
      <footer class="footer">
        <p>End-to-end encrypted • Peer-to-peer</p>
      </footer>
    </div>
  );
}
