// The signalling connection on the host's bridge, as the window's entry wires it; a test's
// fake host stands behind the bridge.

/**
 * Carries the signalling connection of the current module graph (after any vi.resetModules)
 * on the host's socket.
 */
export async function useHostSignallingSocket(): Promise<void> {
  const { SIGNALLING_URL, useSignallingSocket } = await import("../../signalling/connection");
  const { HostSignallingSocket } = await import("../hostSignallingSocket");
  useSignallingSocket(new HostSignallingSocket(), SIGNALLING_URL);
}

/**
 * As useHostSignallingSocket, but a socket that keeps no relay budgets, as the browser's on the
 * share page: the page's relay channels keep their own. The fake host still carries it.
 */
export async function useSocketWithoutRelayBudgets(): Promise<void> {
  const { SIGNALLING_URL, useSignallingSocket } = await import("../../signalling/connection");
  const { HostSignallingSocket } = await import("../hostSignallingSocket");
  const host = new HostSignallingSocket();
  useSignallingSocket(
    {
      listen: (event, handler) => host.listen(event, handler),
      connect: (url) => host.connect(url),
      send: (message) => host.send(message),
      sendBinary: (bytes) => host.sendBinary(bytes),
      close: () => host.close(),
    },
    SIGNALLING_URL,
  );
}
