import type { ComponentChildren } from "preact";

// The panel every state shares: word mark, the current content, and the footer line.
export function Frame({ children }: { children: ComponentChildren }) {
  return (
    <div class="app">
      <header class="header">
        <h1 class="logo">
          Skiff<span class="accent">ly</span>
        </h1>
      </header>
      <main class="main">{children}</main>
      <footer class="footer">
        <p>End-to-end encrypted • Peer-to-peer</p>
      </footer>
    </div>
  );
}
