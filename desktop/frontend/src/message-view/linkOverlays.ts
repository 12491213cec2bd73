// Links of an HTML mail are never followed inside its frame. Each visible web
// link gets a transparent button laid over each of its boxes; the button hands
// the address to the user's browser. A link to a place in the same mail gets
// one too, which scrolls to that place.

export interface LinkOverlay {
  id: string;
  label: string;
  /** The absolute web address, or for a link within the mail its "#" and fragment. */
  url: string;
  withinMail: boolean;
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * The absolute http or https address of a link's href, in the URL parser's
 * form, or null: anchors, relative addresses and every other scheme get none.
 * A mail's base element is ignored on purpose; a relative link would resolve
 * against wherever the mail claims to come from.
 */
export function linkAddress(href: string | null | undefined): string | null {
  let address = (href ?? "").trim();
  if (!address || address.startsWith("#")) return null;
  if (address.startsWith("//")) address = `https:${address}`;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
}

/** What a link's button is called: its text, else the scheme and host of its address. */
export function linkLabel(text: string | null | undefined, address: string): string {
  const trimmed = (text ?? "").trim();
  if (trimmed) return trimmed;
  try {
    const url = new URL(address);
    return `${url.protocol}//${url.host}`;
  } catch {
    return "(invalid URL)";
  }
}

/** One overlay per layout box of every web link and every link within the mail, in document order. */
export function collectLinkOverlays(document: Document): LinkOverlay[] {
  const view = document.defaultView;
  const scrollX = view?.scrollX ?? 0;
  const scrollY = view?.scrollY ?? 0;
  const overlays: LinkOverlay[] = [];
  document.querySelectorAll("a[href]").forEach((link, linkIndex) => {
    const href = (link.getAttribute("href") ?? "").trim();
    const withinMail = href.startsWith("#");
    const url = withinMail ? href : linkAddress(href);
    if (!url) return;
    const label = withinMail ? (link.textContent ?? "").trim() || href : linkLabel(link.textContent, url);
    Array.from(link.getClientRects()).forEach((box, boxIndex) => {
      if (box.width <= 0 || box.height <= 0) return;
      overlays.push({
        id: `${linkIndex}-${boxIndex}-${url}`,
        label,
        url,
        withinMail,
        left: Math.max(0, Math.floor(box.left + scrollX)),
        top: Math.max(0, Math.floor(box.top + scrollY)),
        width: Math.ceil(box.width),
        height: Math.ceil(box.height),
      });
    });
  });
  return overlays;
}

/** Whether two lists of overlays put the same buttons in the same places. */
export function sameOverlays(a: readonly LinkOverlay[], b: readonly LinkOverlay[]): boolean {
  return (
    a.length === b.length &&
    a.every((overlay, index) => {
      const other = b[index];
      return (
        overlay.id === other.id &&
        overlay.label === other.label &&
        overlay.left === other.left &&
        overlay.top === other.top &&
        overlay.width === other.width &&
        overlay.height === other.height
      );
    })
  );
}
