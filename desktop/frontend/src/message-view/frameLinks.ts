// Links that a click inside a mail's frame would follow. Web links are opened
// by the buttons laid over them; every other link must not navigate the frame:
// a mail's document takes the page's address as its base, so even "#section"
// would load the page's own address into the frame and leave it blank. A link
// to a place in the same mail scrolls that place into view instead.

/** The element a link's fragment names: the element with that id, else the first anchor of that name. */
export function fragmentTarget(document: Document, href: string): Element | null {
  if (!href.startsWith("#")) return null;
  let name = href.slice(1);
  try {
    name = decodeURIComponent(name);
  } catch {
    // A malformed escape names the element literally.
  }
  if (!name || name.toLowerCase() === "top") return document.body;
  return document.getElementById(name) ?? document.querySelector(`a[name="${CSS.escape(name)}"]`);
}

interface LinkLike {
  getAttribute(name: string): string | null;
}

function linkOf(target: EventTarget | null): LinkLike | null {
  // The frame's nodes come from another realm, so instanceof Element would fail.
  const element = target as { closest?: (selector: string) => LinkLike | null } | null;
  return typeof element?.closest === "function" ? element.closest("a[href], area[href]") : null;
}

/**
 * Keeps every link activation inside the frame's document from navigating the
 * frame, and scrolls to the target of a link within the mail. Returns the
 * means to undo it.
 */
export function keepLinksInFrame(document: Document): () => void {
  const onClick = (event: Event) => {
    const link = linkOf(event.target);
    if (!link) return;
    event.preventDefault();
    const target = fragmentTarget(document, (link.getAttribute("href") ?? "").trim());
    target?.scrollIntoView({ block: "start" });
  };
  document.addEventListener("click", onClick);
  return () => document.removeEventListener("click", onClick);
}
