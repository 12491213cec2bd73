// Moving a window by pressing on a page title bar.
import type { MouseEvent as ReactMouseEvent } from "react";
import { currentWindowAction, isInsideShell } from "../lib/shell";

/**
 * The attribute that marks a title bar as a drag region of the shell: a single
 * press on the bar's own surface moves the window, a double press toggles
 * maximised and restored.
 */
export const DRAG_REGION_ATTRIBUTE = "data-wrenbox-drag-region";
export const dragRegionProps = { [DRAG_REGION_ATTRIBUTE]: "true" } as const;

const INTERACTIVE_SELECTOR = 'a, button, input, textarea, select, [role="button"], [contenteditable="true"]';

/** Whether a press on `target` may start moving the window. */
export function pressStartsDrag(
  event: { button: number; detail: number; target: EventTarget | null },
  insideShell: boolean,
): boolean {
  if (!insideShell || event.button !== 0 || event.detail > 1) return false;
  const target = event.target;
  if (!(target instanceof HTMLElement)) return false;
  return target.closest(INTERACTIVE_SELECTOR) === null;
}

export function startWindowDrag(event: ReactMouseEvent<HTMLElement> | MouseEvent): void {
  if (!pressStartsDrag(event, isInsideShell())) return;
  event.preventDefault();
  currentWindowAction("start_dragging").catch(() => undefined);
}
