// The link as shown on the share panel: without "scheme://", so it starts with the host.
export function linkWithoutScheme(link: string): string {
  return link.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");
}

// An addressee-less e-mail draft carrying the link.
export function mailtoUrl(link: string): string {
  const subject = encodeURIComponent("File shared with you");
  const body = encodeURIComponent(`Download your file here: ${link}`);
  return `mailto:?subject=${subject}&body=${body}`;
}
