// The settings window's word to the main window that the stored accounts changed.
import { MAIN_WINDOW_LABEL } from "../compose/composeEvents";
import { emitTo, isInsideShell } from "../lib/shell";

export const ACCOUNTS_CHANGED_EVENT = "wrenbox-accounts-changed";

/** Emits the event to the main window inside the shell; does nothing in a plain browser. */
export async function notifyAccountsChanged(): Promise<void> {
  if (!isInsideShell()) return;
  await emitTo(MAIN_WINDOW_LABEL, ACCOUNTS_CHANGED_EVENT, {});
}
