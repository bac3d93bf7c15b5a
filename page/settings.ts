// Settings fixed at build time from the profile file under config/.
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

declare const __SKIFFLY_SETTINGS__: Settings;

export const SETTINGS: Settings = __SKIFFLY_SETTINGS__;
