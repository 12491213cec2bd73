// The settings window's word to the main window that the stored accounts changed.
import { MAIN_WINDOW_LABEL } from "../compose/composeEvents";
import { emitTo, isInsideShell } from "../lib/shell";

export const ACCOUNTS_CHANGED_EVENT = "wrenbox-accounts-changed";

export interface AccountsChangedPayload {
  /**
   * Set when the account was saved but its first sync failed: the settings window's own
   * words for it, which the main window shows in place of a success.
   */
  syncFailure?: string;
}

/** Emits the event to the main window inside the shell; does nothing in a plain browser. */
export async function notifyAccountsChanged(payload: AccountsChangedPayload = {}): Promise<void> {
  if (!isInsideShell()) return;
  await emitTo(MAIN_WINDOW_LABEL, ACCOUNTS_CHANGED_EVENT, payload);
}
