// The settings window's state and operations: the stored accounts, the
// selected account's draft, removal and the daemon's fetch interval. The
// account commands work on the local accounts file; after each change the
// main window is told. Everything runs on the page's one thread.
import { errorText, type CommandClient } from "../lib/commandClient";
import type { AccountSettingsDraft, AccountSettingsView, DaemonSettingsView } from "../lib/records";
import { notifyAccountsChanged, type AccountsChangedPayload } from "./accountEvents";
import { pageStorage, recordFirstSync, unsyncedAccountIds, type AccountStorage } from "./unsyncedAccounts";
import { draftFromView, draftsEqual } from "./accountDrafts";

export type SettingsView = "accounts" | "editor";

export interface SettingsState {
  accounts: AccountSettingsView[];
  daemonSettings: DaemonSettingsView | null;
  selectedId: string;
  draft: AccountSettingsDraft | null;
  loading: boolean;
  /** A save, a removal or an interval change is under way. */
  busy: boolean;
  errorLine: string;
  statusText: string;
  wizardOpen: boolean;
  removeConfirmOpen: boolean;
  view: SettingsView;
}

export function initialSettingsState(): SettingsState {
  return {
    accounts: [],
    daemonSettings: null,
    selectedId: "",
    draft: null,
    loading: true,
    busy: false,
    errorLine: "",
    statusText: "",
    wizardOpen: false,
    removeConfirmOpen: false,
    view: "accounts",
  };
}

export function selectedAccount(state: Pick<SettingsState, "accounts" | "selectedId">): AccountSettingsView | undefined {
  return state.accounts.find((account) => account.id === state.selectedId);
}

/** The selected account's stored values as a draft: what Revert returns to. */
export function baselineDraft(state: SettingsState): AccountSettingsDraft | null {
  const account = selectedAccount(state);
  return account ? draftFromView(account) : null;
}

export function isDirty(state: SettingsState): boolean {
  const baseline = baselineDraft(state);
  return !!state.draft && !!baseline && !draftsEqual(state.draft, baseline);
}

/** The pill in the top bar. */
export function saveStateText(state: SettingsState): string {
  if (isDirty(state)) return "Unsaved";
  return state.statusText || "Saved";
}

export function accountName(account: Pick<AccountSettingsView, "displayName" | "id">): string {
  return account.displayName || account.id;
}

/**
 * The state after the account list or the selection changed. When the
 * selected record is another one (every command result carries fresh
 * records), the draft starts again from it and the texts are cleared; the
 * operation that made the change sets its own texts afterwards.
 */
export function withSelection(state: SettingsState, accounts: AccountSettingsView[], selectedId: string): SettingsState {
  const before = selectedAccount(state);
  const next = { ...state, accounts, selectedId };
  const after = selectedAccount(next);
  if (after === before) return next;
  return {
    ...next,
    draft: after ? draftFromView(after) : null,
    errorLine: "",
    statusText: "",
    view: after ? state.view : "accounts",
  };
}

const FIRST_SYNC_FAILED = "Saved account, but initial sync failed: ";

/**
 * Asks the daemon for a stored account's first sync and waits for it. Empty when it ran;
 * otherwise what the settings window says of its failure, the daemon's reason in plain words.
 */
export async function firstSync(client: CommandClient, accountId: string): Promise<string> {
  try {
    await client.syncMail(accountId, null);
    return "";
  } catch (failure) {
    return FIRST_SYNC_FAILED + errorText(failure);
  }
}

/** What a change of the accounts tells the main window. */
function changedPayload(syncText: string): AccountsChangedPayload {
  return syncText ? { syncFailure: syncText } : {};
}

function keptOrFirst(accounts: AccountSettingsView[], id: string): string {
  return accounts.some((account) => account.id === id) ? id : (accounts[0]?.id ?? "");
}

export class SettingsWindowModel {
  private state = initialSettingsState();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly client: CommandClient,
    private readonly notify: (payload?: AccountsChangedPayload) => Promise<void> = notifyAccountsChanged,
    /** Where the accounts whose first sync failed are kept (see unsyncedAccounts). */
    private readonly storage: AccountStorage | null = pageStorage(),
  ) {}

  getState = (): SettingsState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(change: Partial<SettingsState> | ((state: SettingsState) => Partial<SettingsState>)): void {
    const patch = typeof change === "function" ? change(this.state) : change;
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  private replaceAccounts(accounts: AccountSettingsView[], selectedId: string, after: Partial<SettingsState> = {}): void {
    this.update((s) => ({ ...withSelection(s, accounts, selectedId), ...after }));
  }

  /** The one load, when the window starts: both halves run together and are applied together. */
  async load(): Promise<void> {
    this.update({ loading: true, errorLine: "" });
    try {
      const [accounts, daemon] = await Promise.allSettled([this.client.listAccountSettings(), this.client.getDaemonSettings()]);
      const failures: string[] = [];
      if (accounts.status === "fulfilled") {
        this.replaceAccounts(accounts.value, keptOrFirst(accounts.value, this.state.selectedId));
      } else {
        failures.push(errorText(accounts.reason));
      }
      if (daemon.status === "fulfilled") this.update({ daemonSettings: daemon.value });
      else failures.push(errorText(daemon.reason));
      this.update({ errorLine: failures.join(" ") });
    } catch (failure) {
      this.update({ errorLine: errorText(failure) });
    } finally {
      this.update({ loading: false });
    }
  }

  selectAccount(id: string): void {
    this.update((s) => withSelection(s, s.accounts, id));
  }

  changeDraft(draft: AccountSettingsDraft): void {
    if (this.state.draft) this.update({ draft });
  }

  showEditor(): void {
    if (selectedAccount(this.state)) this.update({ view: "editor" });
  }

  /** Back to the table; unsaved changes are dropped. */
  showAccounts(): void {
    this.update((s) => ({ draft: baselineDraft(s), view: "accounts" }));
  }

  revert(): void {
    const baseline = baselineDraft(this.state);
    if (baseline) this.update({ draft: baseline });
  }

  openWizard(): void {
    this.update({ wizardOpen: true });
  }

  closeWizard(): void {
    this.update({ wizardOpen: false });
  }

  setErrorLine(text: string): void {
    this.update({ errorLine: text });
  }

  openRemoveConfirm(): void {
    this.update({ removeConfirmOpen: true });
  }

  closeRemoveConfirm(): void {
    this.update({ removeConfirmOpen: false });
  }

  private begin(): void {
    this.update({ busy: true, errorLine: "", statusText: "" });
  }

  /**
   * Removes the selected account. Once the account is gone the confirmation
   * closes, even when telling the main window fails afterwards: the failure
   * shows in the error line, and "Remove" is not offered for an account that
   * no longer exists.
   */
  async removeSelectedAccount(): Promise<void> {
    const account = selectedAccount(this.state);
    if (!account) return;
    this.begin();
    try {
      const accounts = await this.client.removeAccountSettings(account.id);
      this.replaceAccounts(accounts, accounts[0]?.id ?? "", { view: "accounts", removeConfirmOpen: false, statusText: "Removed" });
      recordFirstSync(this.storage, account.id, account.id, true);
      await this.notify();
    } catch (failure) {
      this.update({ errorLine: errorText(failure) });
    } finally {
      this.update({ busy: false });
    }
  }

  /**
   * Stores the editor's draft; an edit whose id changed renames the account. The saved
   * correction of an account whose first sync failed is synced then, instead of at the
   * daemon's next periodic pass, and its outcome said as the wizard's Add says it.
   */
  async saveEditedAccount(): Promise<void> {
    const draft = this.state.draft;
    if (!draft || !isDirty(this.state) || this.state.busy) return;
    this.begin();
    try {
      const accounts = await this.client.saveAccountSettings(draft);
      const id = draft.id.trim();
      const previousId = (draft.originalId ?? "").trim();
      const correction = unsyncedAccountIds(this.storage).includes(previousId);
      this.replaceAccounts(accounts, id, { statusText: "Saved" });
      const syncText = correction ? await firstSync(this.client, id) : "";
      if (correction) this.update(this.syncOutcome(previousId, id, syncText));
      await this.notify(changedPayload(syncText));
    } catch (failure) {
      this.update({ errorLine: errorText(failure) });
    } finally {
      this.update({ busy: false });
    }
  }

  /** What the wizard reports after it stored a new account and tried its first sync. */
  async accountAdded(accounts: AccountSettingsView[], newId: string, syncText: string): Promise<void> {
    this.replaceAccounts(accounts, newId, { wizardOpen: false, ...this.syncOutcome(newId, newId, syncText) });
    await this.notify(changedPayload(syncText));
  }

  /** Records the first sync of an account just saved; the texts that say how it ended. */
  private syncOutcome(previousId: string, id: string, syncText: string): Partial<SettingsState> {
    recordFirstSync(this.storage, previousId, id, syncText === "");
    return { statusText: syncText ? "Saved" : "Saved and synced", ...(syncText ? { errorLine: syncText } : {}) };
  }

  /** Shows the new interval at once, and returns to the previous one if the daemon refuses it. */
  async changeFetchInterval(seconds: number): Promise<void> {
    const previous = this.state.daemonSettings;
    if (!previous || previous.inboxFetchIntervalSeconds === seconds) return;
    this.update({ daemonSettings: { inboxFetchIntervalSeconds: seconds } });
    this.begin();
    try {
      const saved = await this.client.saveDaemonSettings(seconds);
      this.update({ daemonSettings: saved, statusText: "Saved" });
    } catch (failure) {
      this.update({ daemonSettings: previous, errorLine: errorText(failure) });
    } finally {
      this.update({ busy: false });
    }
  }
}
