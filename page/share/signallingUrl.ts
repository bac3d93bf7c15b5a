// Which signalling server the share page talks to: the one its server names (a server told
// `--signalling-url` puts it in the page), else the built profile's when the page is served
// from the profile's own origin, else the server that served the page, on the same host and
// port ("wss" under "https").

export const SIGNALLING_META = "skiffly-signalling-url";

export interface PageLocation {
  protocol: string;
  host: string;
  origin: string;
}

export interface BuiltSettings {
  signallingUrl: string;
  sharePageOrigin: string;
}

/** A ws: or wss: URL, or nothing for any other text. */
export function webSocketUrl(text: string | null | undefined): string | undefined {
  if (!text) return undefined;
  try {
    const url = new URL(text);
    if (url.protocol !== "ws:" && url.protocol !== "wss:") return undefined;
    if (url.hash !== "" || url.username !== "" || url.password !== "") return undefined;
    return url.href;
  } catch {
    return undefined;
  }
}

export function signallingUrlFor(
  page: PageLocation,
  named: string | null | undefined,
  built: BuiltSettings,
): string {
  const fromServer = webSocketUrl(named);
  if (fromServer) return fromServer;
  if (page.origin === built.sharePageOrigin) return built.signallingUrl;
  const scheme = page.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${page.host}/`;
}

/** The URL named in the page's own meta element, if any. */
export function namedSignallingUrl(doc: Document): string | null {
  return doc.querySelector(`meta[name="${SIGNALLING_META}"]`)?.getAttribute("content") ?? null;
}
