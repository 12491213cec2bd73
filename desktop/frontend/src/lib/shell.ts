// The page's side of the desktop shell. Inside wrenbox-desktop the shell
// injects one object, `window.__WRENBOX_SHELL__`, into the top frame of every
// page it hosts; its absence means the page runs in a plain browser.
//
// The object offers four operations:
// - invoke(command, args): runs a native command of the program; resolves
//   with its JSON result, rejects with its error text (a string).
// - call(fn, args): runs a built-in function of the shell, named
//   "module:function" (for example "window:close"), for the calling window;
//   the shell checks the window's grant and rejects with its refusal text.
// - listen(event, handler): subscribes to a window event; resolves with a
//   subscription id. The handler receives { event, payload }.
// - unlisten(event, id): ends a subscription.
// and `windowLabel`, the label of the window the page runs in, and `paintsInSoftware`,
// whether the window is painted without a GPU (absent from older shells: false).

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface ShellBridge {
  readonly windowLabel: string;
  readonly paintsInSoftware?: boolean;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  call(fn: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    __WRENBOX_SHELL__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | undefined {
  if (typeof window === "undefined") return undefined;
  return window.__WRENBOX_SHELL__ ?? undefined;
}

/** True exactly when the page runs inside the desktop shell. */
export function isInsideShell(): boolean {
  return shellBridge() !== undefined;
}

function requireBridge(): ShellBridge {
  const bridge = shellBridge();
  if (!bridge) throw new Error("The desktop shell is not available.");
  return bridge;
}

export type WindowAction = "minimize" | "toggle_maximize" | "close" | "start_dragging";

/** Runs a window control on the page's own window. */
export function currentWindowAction(action: WindowAction): Promise<unknown> {
  return requireBridge().call(`window:${action}`);
}

/** Sends a window event to the windows whose label is `label`. */
export function emitTo(label: string, event: string, payload: unknown): Promise<unknown> {
  return requireBridge().call("event:emit_to", { target: label, event, payload });
}

/** Subscribes to a window event; resolves with the function that ends it. */
export async function listenEvent<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const bridge = requireBridge();
  const id = await bridge.listen(event, (message) => handler(message.payload as T));
  return () => {
    void bridge.unlisten(event, id).catch(() => undefined);
  };
}

/** The labels of every open window of the program. */
export async function windowLabels(): Promise<string[]> {
  const labels = await requireBridge().call("window:get_all_windows");
  return Array.isArray(labels) ? labels.filter((label): label is string => typeof label === "string") : [];
}

export function showWindow(label: string): Promise<unknown> {
  return requireBridge().call("window:show", { label });
}

export function focusWindow(label: string): Promise<unknown> {
  return requireBridge().call("window:set_focus", { label });
}

export interface WindowCreateOptions {
  decorations?: boolean;
  hiddenTitle?: boolean;
  titleBarStyle?: "overlay";
  trafficLightPosition?: { x: number; y: number };
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
  resizable: boolean;
  focus: boolean;
}

/** Creates a window with its web view; resolves once the shell reports it created. */
export function createWindow(label: string, options: WindowCreateOptions): Promise<unknown> {
  return requireBridge().call("webview:create_webview_window", { label, options });
}
