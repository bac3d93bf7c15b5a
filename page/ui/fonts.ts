// Links the window's two web font families from the font service. Until (or unless)
// they arrive, the fallback families of the style sheet are used.
export function linkWebFonts(doc: Document, host: string): void {
  const origin = `https://${host}`;
  const links: Record<string, string>[] = [
    { rel: "preconnect", href: origin },
    { rel: "preconnect", href: origin, crossorigin: "anonymous" },
    {
      rel: "stylesheet",
      href: `${origin}/css2?family=Inter:wght@400;500;600&family=Instrument+Serif:ital@0;1&display=swap`,
    },
  ];
  for (const attributes of links) {
    const link = doc.createElement("link");
    for (const [name, value] of Object.entries(attributes)) link.setAttribute(name, value);
    doc.head.append(link);
  }
}
