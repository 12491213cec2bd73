// When the panes' scrollbars show. Overlay scrollbars (WebKitGTK's, as GTK's own) come up
// whenever the pointer moves over a pane that can scroll and fade away a second later: each
// pass of the pointer over the thread list, each click on a row, repaints the window over
// and over for that fade, which without a GPU costs the page a core for the second. Where
// scrollbars overlay the content, a pane shows its scrollbar only while it scrolls (the
// wheel, the keys, a drag of the bar itself, the page's own scrolling); at rest a pane looks
// as before, with no bar drawn. Classic scrollbars, which take room beside the content and
// never fade, are left as they are.
//
// Single-threaded like the page: the listener and its timers run on its event loop.

/** The root's class where scrollbars overlay the content: the stylesheet then hides idle ones. */
export const OVERLAY_SCROLLBARS_MARK = "wrenbox-overlay-scrollbars";
/** The attribute a pane carries while it scrolls and for a while after: its scrollbar shows then. */
export const SCROLLING_MARK = "data-scrolling";
/**
 * How long a pane keeps its scrollbar after its last scroll: longer than the overlay
 * scrollbar's own wait before it fades, so the bar fades as before instead of vanishing.
 */
export const SCROLLBAR_LINGER_MS = 2000;

/** Whether the page's scrollbars overlay the content: a pane that can scroll loses no width to its bar. */
export function scrollbarsOverlay(document: Document): boolean {
  const probe = document.createElement("div");
  probe.style.cssText = "position: absolute; visibility: hidden; width: 100px; height: 100px; overflow: scroll;";
  document.body.appendChild(probe);
  try {
    return probe.offsetWidth > 0 && probe.offsetWidth === probe.clientWidth;
  } finally {
    probe.remove();
  }
}

/**
 * Marks each pane of the document as scrolling from its first scroll until
 * `SCROLLBAR_LINGER_MS` after its last, and the root as having overlay scrollbars when
 * it has. Returns what undoes both.
 */
export function showScrollbarsWhileScrolling(document: Document = window.document): () => void {
  const root = document.documentElement;
  if (scrollbarsOverlay(document)) root.classList.add(OVERLAY_SCROLLBARS_MARK);
  const view = document.defaultView ?? window;
  const timers = new Map<Element, number>();
  const onScroll = (event: Event) => {
    const pane = event.target;
    if (!(pane instanceof view.Element)) return;
    if (!pane.hasAttribute(SCROLLING_MARK)) pane.setAttribute(SCROLLING_MARK, "");
    view.clearTimeout(timers.get(pane));
    timers.set(
      pane,
      view.setTimeout(() => {
        timers.delete(pane);
        pane.removeAttribute(SCROLLING_MARK);
      }, SCROLLBAR_LINGER_MS),
    );
  };
  // Scroll events of elements do not bubble: the document hears them as they go down.
  document.addEventListener("scroll", onScroll, { capture: true, passive: true });
  return () => {
    document.removeEventListener("scroll", onScroll, { capture: true });
    for (const [pane, timer] of timers) {
      view.clearTimeout(timer);
      pane.removeAttribute(SCROLLING_MARK);
    }
    timers.clear();
    root.classList.remove(OVERLAY_SCROLLBARS_MARK);
  };
}
