// Overlay scrollbars (WebKitGTK's, as GTK's own) are hidden at rest, come up whenever the
// pointer moves over a pane that can scroll, and fade away a second later: each pass of the
// pointer over the thread list, each click on a row, repaints the window over and over for
// that fade, which without a GPU costs the page most of a core for the second. In a window
// the shell paints in software, where scrollbars overlay the content, the panes draw none
// (they scroll by the wheel, the touchpad and the keys as before) and so look at rest as they
// did. With a GPU the fade costs little and the bars stay; classic scrollbars, which take
// room beside the content and never fade, are left as they are everywhere.

import { shellBridge } from "./shell";

/** The root's class where scrollbars overlay the content: the stylesheet then draws none. */
export const OVERLAY_SCROLLBARS_MARK = "wrenbox-overlay-scrollbars";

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
 * Marks the document's root, once at start-up, when the window is painted in software and
 * its scrollbars overlay the content.
 */
export function markOverlayScrollbars(
  document: Document = window.document,
  paintsInSoftware: boolean = shellBridge()?.paintsInSoftware === true,
): void {
  if (paintsInSoftware && scrollbarsOverlay(document)) document.documentElement.classList.add(OVERLAY_SCROLLBARS_MARK);
}
