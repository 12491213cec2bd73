// Links to a place in the same mail ("#section"). Followed inside the frame,
// such a link would resolve against the page's own address and load the page
// into the frame, leaving it blank; the button laid over it scrolls the place
// into view in the message pane instead.

/** The element a link's fragment names: the element with that id, else the first anchor of that name. */
export function fragmentTarget(document: Document, href: string): Element | null {
  if (!href.startsWith("#")) return null;
  let name = href.slice(1);
  try {
    name = decodeURIComponent(name);
  } catch {
    // A malformed escape names the element literally.
  }
  const named = name ? (document.getElementById(name) ?? document.querySelector(`a[name="${CSS.escape(name)}"]`)) : null;
  if (named) return named;
  // "#" and "#top" without an element of that name are the top of the mail.
  return !name || name.toLowerCase() === "top" ? document.body : null;
}
