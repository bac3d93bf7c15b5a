// Settings fixed at build time from the profile file under config/; the host may name other
// addresses for signalling and share links (the user's choice) before the page runs.
export interface Settings {
  productName: string;
  version: string;
  identifier: string;
  serviceDomain: string;
  signallingUrl: string;
  sharePageOrigin: string;
  stunHosts: string[];
  webFontHost: string;
}

type Endpoints = Pick<Settings, "signallingUrl" | "sharePageOrigin">;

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
  const { signallingUrl, sharePageOrigin } = given as Partial<Record<keyof Endpoints, unknown>>;
  if (typeof signallingUrl === "string") settings.signallingUrl = signallingUrl;
  if (typeof sharePageOrigin === "string") settings.sharePageOrigin = sharePageOrigin;
  return settings;
}

export const SETTINGS: Settings = withEndpoints(
  __SKIFFLY_SETTINGS__,
  typeof window === "undefined" ? undefined : window.__skifflyEndpoints,
);
