// Settings fixed at build time from the profile file under config/; the host may name other
// addresses for signalling, share links and STUN (the user's choice) before the page runs, and
// the server that serves the share page may name its STUN server in the page.
export interface Settings {
  productName: string;
  version: string;
  identifier: string;
  serviceDomain: string;
  signallingUrl: string;
  sharePageOrigin: string;
  stunHosts: string[];
  /** "stun:host:port" in place of the built STUN hosts, when one is named. */
  stunServer?: string;
  /** How long a share whose connection was lost waits for its recipient, when set. */
  resumeWaitSeconds?: number;
}

type Endpoints = Pick<
  Settings,
  "signallingUrl" | "sharePageOrigin" | "stunServer" | "resumeWaitSeconds"
>;

export const STUN_META = "skiffly-stun-url";

/** A stun: URL with a host and an optional port, or nothing for any other text. */
export function stunUrl(text: unknown): string | undefined {
  if (typeof text !== "string") return undefined;
  return /^stun:(\[[0-9a-fA-F:.]+\]|[A-Za-z0-9.-]+)(:\d{1,5})?$/.test(text) ? text : undefined;
}

declare const __SKIFFLY_SETTINGS__: Settings;

declare global {
  interface Window {
    /** Set by the host before the page's scripts run. */
    __skifflyEndpoints?: Partial<Endpoints>;
  }
}

/** The built settings with the host's addresses over them; only strings are taken. */
export function withEndpoints(built: Settings, given: unknown): Settings {
  const settings = { ...built };
  if (given === null || typeof given !== "object") return settings;
  const { signallingUrl, sharePageOrigin, stunServer, resumeWaitSeconds } = given as Partial<
    Record<keyof Endpoints, unknown>
  >;
  if (typeof signallingUrl === "string") settings.signallingUrl = signallingUrl;
  if (typeof sharePageOrigin === "string") settings.sharePageOrigin = sharePageOrigin;
  const stun = stunUrl(stunServer);
  if (stun) settings.stunServer = stun;
  if (Number.isSafeInteger(resumeWaitSeconds) && (resumeWaitSeconds as number) > 0) {
    settings.resumeWaitSeconds = resumeWaitSeconds as number;
  }
  return settings;
}

/** What the host set before the page ran, else the STUN server the page's own server names. */
function givenEndpoints(): unknown {
  if (typeof window === "undefined") return undefined;
  if (window.__skifflyEndpoints) return window.__skifflyEndpoints;
  if (typeof document === "undefined") return undefined;
  const named = document.querySelector(`meta[name="${STUN_META}"]`)?.getAttribute("content");
  return named ? { stunServer: named } : undefined;
}

export const SETTINGS: Settings = withEndpoints(__SKIFFLY_SETTINGS__, givenEndpoints());
