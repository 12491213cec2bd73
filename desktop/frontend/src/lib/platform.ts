// Platform tests and the window chrome policy. Each function takes the
// user-agent text so the rules can be checked without a browser.
import { isInsideShell } from "./shell";

function currentUserAgent(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent;
}

export function isMacPlatform(userAgent: string = currentUserAgent()): boolean {
  return userAgent.includes("Mac OS X");
}

export function isLinuxPlatform(userAgent: string = currentUserAgent()): boolean {
  return userAgent.includes("Linux") && !userAgent.includes("Android");
}

export const MACOS_TITLEBAR_MARK = "wrenbox-desktop-macos-titlebar";
export const LINUX_TITLEBAR_MARK = "wrenbox-desktop-linux-titlebar";

/** The classes the page root gets at start-up; none outside the shell. */
export function rootMarks(insideShell: boolean, userAgent: string): string[] {
  if (!insideShell) return [];
  const marks: string[] = [];
  if (isMacPlatform(userAgent)) marks.push(MACOS_TITLEBAR_MARK);
  if (isLinuxPlatform(userAgent)) marks.push(LINUX_TITLEBAR_MARK);
  return marks;
}

export interface DecorationOptions {
  decorations: boolean;
  hiddenTitle?: boolean;
  titleBarStyle?: "overlay";
  trafficLightPosition?: { x: number; y: number };
}

/** The chrome options a window created by the main window starts from. */
export function windowDecorationOptions(userAgent: string = currentUserAgent()): DecorationOptions {
  if (isLinuxPlatform(userAgent)) return { decorations: false };
  if (isMacPlatform(userAgent)) {
    return { decorations: true, hiddenTitle: true, titleBarStyle: "overlay", trafficLightPosition: { x: 16, y: 18 } };
  }
  return { decorations: true };
}

export type RootView = "main" | "compose" | "settings";

/** Chooses the window's root view from the page address's hash (a prefix test). */
export function chooseRootView(hash: string): RootView {
  if (hash.startsWith("#/compose")) return "compose";
  if (hash.startsWith("#/settings")) return "settings";
  return "main";
}

/** Adds the platform marks to the document root, once at start-up. */
export function markDocumentRoot(root: HTMLElement = document.documentElement): void {
  for (const mark of rootMarks(isInsideShell(), currentUserAgent())) root.classList.add(mark);
}
