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
