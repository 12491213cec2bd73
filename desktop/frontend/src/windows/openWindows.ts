// Opening the compose and settings windows from the main window: desktop
// windows inside the shell, browser pop-ups in a plain browser.
import { errorText } from "../lib/commandClient";
import { windowDecorationOptions } from "../lib/platform";
import { createWindow, currentWindowAction, focusWindow, isInsideShell, showWindow, windowLabels } from "../lib/shell";
import {
  composeWindowAddress,
  composeWindowLabel,
  discardDraft,
  storeDraft,
  type ComposeDraft,
} from "../compose/composeDraft";

export const SETTINGS_WINDOW_LABEL = "settings";

function openPopup(address: string, features: string, failureText: string): void {
  const popup = window.open(address, "_blank", features);
  if (!popup) throw new Error(failureText);
  popup.focus();
}

/** Opens a compose window, handing it the draft (if any) through local storage. */
export async function openComposeWindow(accountId: string | null, draft: ComposeDraft | null): Promise<void> {
  let draftId: string | null = null;
  if (draft) {
    draftId = storeDraft({ ...draft, accountId: draft.accountId ?? accountId });
  }
  const address = composeWindowAddress(draft ? (draft.accountId ?? accountId) : accountId, draftId);
  try {
    if (!isInsideShell()) {
      openPopup(address, "popup,width=720,height=760", "Unable to open compose window.");
      return;
    }
    await createWindow(composeWindowLabel(), {
      ...windowDecorationOptions(),
      url: address,
      title: "New Message",
      width: 720,
      height: 760,
      minWidth: 560,
      minHeight: 560,
      resizable: true,
      focus: true,
    });
  } catch (failure) {
    if (draftId) discardDraft(draftId);
    throw new Error(errorText(failure));
  }
}

/** Opens the one settings window, or brings the open one forward. */
export async function openSettingsWindow(): Promise<void> {
  const address = "index.html#/settings";
  if (!isInsideShell()) {
    openPopup(address, "popup,width=940,height=680", "Unable to open settings window.");
    return;
  }
  if ((await windowLabels()).includes(SETTINGS_WINDOW_LABEL)) {
    await showWindow(SETTINGS_WINDOW_LABEL);
    await focusWindow(SETTINGS_WINDOW_LABEL);
    return;
  }
  try {
    await createWindow(SETTINGS_WINDOW_LABEL, {
      ...windowDecorationOptions(),
      url: address,
      title: "Settings",
      width: 940,
      height: 680,
      minWidth: 760,
      minHeight: 560,
      resizable: true,
      focus: true,
    });
  } catch (failure) {
    throw new Error(errorText(failure));
  }
}

/** Closes the page's own window: through the shell, or the browser window itself. */
export async function closeCurrentWindow(): Promise<void> {
  if (!isInsideShell()) {
    window.close();
    return;
  }
  await currentWindowAction("close").catch(() => undefined);
}
