// The main window's data and behaviour, kept outside React so the rules can
// be driven and checked without a browser. The view subscribes to it and
// renders its state; every user request is a method here.
//
// Single-threaded like the page: all commands are asynchronous and may
// overlap, so each load carries a generation number or compares its inputs
// when it settles and drops results that arrive after those inputs changed.
import { errorText, type CommandClient } from "../lib/commandClient";
import type {
  AccountView,
  MailboxView,
  MessageDetailView,
  MessageSummaryView,
  PendingOperationView,
  SyncReportView,
  ThreadSummaryView,
} from "../lib/records";
import { COMPOSE_SENT_EVENT, composeSentNotice, composeSentStatus, type ComposeSentPayload } from "../compose/composeEvents";
import { outboxMessageNotice } from "../lib/outboxStatus";
import { ACCOUNTS_CHANGED_EVENT, type AccountsChangedPayload } from "../settings/accountEvents";
import {
  DAEMON_RESTART_EVENT,
  DAEMON_STARTING_TEXT,
  daemonStartFailedText,
  unreadFolderText,
  type DaemonRestartPayload,
} from "./daemonRestart";
import {
  DEFAULT_SELECTION,
  accountLabel,
  accountSyncKey,
  accountsWithoutFolders,
  behindListingTargets,
  isSelectable,
  archiveMailboxOf,
  mailboxKey,
  mailboxSelection,
  mailboxSelector,
  mailboxStructureKey,
  mailboxSyncKey,
  mergeThreadLists,
  messageKey,
  neverSyncedTargets,
  nextExpandedAccounts,
  queryTargets,
  resolveSelection,
  sameMessage,
  selectionAfterAccountLoad,
  specialFolder,
  specialSelection,
  storedMessages,
  syncFailureText,
  syncNotice,
  threadKey,
  threadQueryEquals,
  trashMailboxOf,
  THREAD_LIMIT,
  type MailboxMap,
  type MailboxSelection,
  type MailboxTarget,
  type SpecialFolderId,
  type ThreadQuery,
} from "./folders";
import {
  PENDING_OPERATIONS_LIMIT,
  PENDING_POLL_MS,
  adjustMailboxCounts,
  applyFlagChange,
  evaluatePoll,
  failedChangeText,
  failureRemedy,
  finalFailureText,
  followOperation,
  goneMessageText,
  initialFollowed,
  isGoneMessageError,
  retriedNoticeText,
  retryRefusal,
  withFailedChanges,
  type FailedChange,
  type FlagChange,
} from "./pendingChanges";

export const NO_ACCOUNTS_TEXT = "No accounts are configured yet.";
export const ACCOUNTS_CHANGED_NOTICE = "Account settings updated.";
export const ARCHIVE_NOTICE = "Archive queued; the server update is running in the background.";
export const DELETE_NOTICE = "Delete queued; the server update is running in the background.";
export const TRASH_NOTICE = "Move to Trash queued; the server update is running in the background.";

export const EMPTY_MAILBOX_RELOAD_MS = 5000;
/**
 * While the window shows, the daemon is asked at this interval whether its cache
 * changed, and the open list and the counts are read again only when it did, so mail
 * the daemon's own syncs stored (or removed) appears within seconds while an idle
 * window reads nothing but that one small answer.
 */
export const CACHE_FOLLOW_MS = 3000;
export const SYNC_POLL_MS = 1000;
export const SEARCH_DEBOUNCE_MS = 250;
export const MARK_READ_DELAY_MS = 2000;
/** The daemon's largest outbox page: the followed message is looked for among all of it. */
export const OUTBOX_FOLLOW_LIMIT = 500;

export type SidebarEntryId = "inbox" | "archive" | "outbox";
export type ErrorCondition = "server" | "daemon";

/** The outgoing message a notice speaks of, and the outbox state the notice reports (null: not known). */
export interface NoticeOutboxMessage {
  id: string;
  status: string | null;
}

export interface MainState {
  accounts: AccountView[];
  /** Raised each time the account list is replaced, also with equal content. */
  accountsVersion: number;
  mailboxes: MailboxMap;
  mailboxesLoading: boolean;
  selection: MailboxSelection;
  expandedAccounts: string[];
  /** The levels without mail (by `mailboxSyncKey`) whose children the user folded away. */
  collapsedMailboxes: string[];
  knownAccounts: string[];
  expandedSidebarEntries: SidebarEntryId[];
  threads: ThreadSummaryView[];
  selectedThreadKey: string | null;
  selectedMessageKey: string | null;
  expandedThreads: string[];
  threadMessages: Record<string, MessageSummaryView[]>;
  detail: MessageDetailView | null;
  /** The shown message's detail is on its way: asked for, neither given nor refused yet. */
  detailLoading: boolean;
  searchText: string;
  debouncedSearchText: string;
  syncing: Record<string, true>;
  busy: boolean;
  error: string | null;
  notice: string | null;
  /**
   * Set while the notice tells of an outgoing message that is not sent yet:
   * the notice follows that message's outbox state (a Retry or a later flush
   * that sends it, a Remove that takes it out) instead of going stale.
   */
  noticeOutbox: NoticeOutboxMessage | null;
  outboxOpen: boolean;
  outboxAccountId: string | null;
  /**
   * Moves whenever the lists are read again to follow the daemon's cache (a write there,
   * the window's focus): the open Outbox reads its rows again with it, so it follows
   * their states as the lists do.
   */
  outboxFollow: number;
  followedOperations: string[];
  /** The error of a followed change that waits to be retried (still queued, not failed). */
  waitingChangeError: string | null;
  /** What a followed change held behind another waits for, in the daemon's words. */
  heldChangeWords: string | null;
  /**
   * Every followed change the daemon gave up on, in the order found, until it is retried
   * or, when no retry can help (its message is gone, or the daemon will never make it),
   * dismissed.
   */
  failedChanges: FailedChange[];
  /**
   * The message the user marked unread while it was selected: the automatic
   * mark-read leaves it alone until another message is selected.
   */
  markReadHeldFor: string | null;
  /**
   * The message the user opened (clicked or chose in the list). The list shows
   * its top thread by itself when it is rebuilt, but only a message the user
   * opened is marked read.
   */
  openedMessageKey: string | null;
  /**
   * The condition whose end clears the error: "server" for a sync that could
   * not reach the mail server (a later sync or change that gets through ends
   * it), "daemon" for a background read of the daemon (the next one that
   * succeeds ends it). Null for an error the user's next action replaces.
   */
  errorCondition: ErrorCondition | null;
  /** The message waiting for the user to confirm its permanent deletion. */
  deleteConfirmation: MessageSummaryView | null;
  /**
   * Why the open folder's list could not be read (its own failure text), until a list is
   * read: the folder then shows that, never an empty folder's "No messages".
   */
  threadListFailure: string | null;
  /**
   * The open folder's list is asked for and neither given nor refused yet: the folder says
   * it is loading, never that it is empty.
   */
  threadListLoading: boolean;
  /**
   * What the status line says while the desktop brings back a daemon that went away (it is
   * starting one, or that start failed), in place of the failures of calls that found none.
   */
  daemonRestartText: string | null;
}

/** The thread list and everything chosen in it, as a change of folder leaves them. */
const CLEARED_THREAD_LIST = {
  threads: [],
  selectedThreadKey: null,
  selectedMessageKey: null,
  expandedThreads: [],
  threadMessages: {},
  detail: null,
  detailLoading: false,
  openedMessageKey: null,
  threadListFailure: null,
  threadListLoading: false,
} satisfies Partial<MainState>;

export function initialMainState(): MainState {
  return {
    accounts: [],
    accountsVersion: 0,
    mailboxes: {},
    mailboxesLoading: false,
    selection: DEFAULT_SELECTION,
    expandedAccounts: [],
    collapsedMailboxes: [],
    knownAccounts: [],
    expandedSidebarEntries: [],
    ...CLEARED_THREAD_LIST,
    searchText: "",
    debouncedSearchText: "",
    syncing: {},
    busy: false,
    error: null,
    notice: null,
    noticeOutbox: null,
    outboxOpen: false,
    outboxAccountId: null,
    outboxFollow: 0,
    followedOperations: [],
    waitingChangeError: null,
    heldChangeWords: null,
    failedChanges: [],
    markReadHeldFor: null,
    errorCondition: null,
    deleteConfirmation: null,
    daemonRestartText: null,
  };
}

// ---- values derived from the state ----

export function currentThreadQuery(state: MainState): ThreadQuery {
  return { ...state.selection, query: state.debouncedSearchText };
}

export function currentTargets(state: MainState): MailboxTarget[] {
  return queryTargets(state.selection, state.accounts, state.mailboxes);
}

/** One sync a Refresh of the selection asks the daemon for: of a mailbox, or of a whole account (mailbox null). */
export interface SelectionSync {
  accountId: string;
  mailbox: string | null;
  /** Its key in `MainState.syncing`. */
  key: string;
}

/**
 * What a Refresh of the selection syncs: its mailboxes, and in a unified folder every
 * account with no folders yet, which has no mailbox to name until its first sync lists them.
 */
export function selectionSyncs(state: MainState): SelectionSync[] {
  const mailboxes = currentTargets(state).map((t) => ({
    accountId: t.account.id,
    mailbox: mailboxSelector(t.mailbox),
    key: mailboxSyncKey(t.account.id, t.mailbox),
  }));
  const accounts = accountsWithoutFolders(state.selection, state.accounts, state.mailboxes).map((a) => ({
    accountId: a.id,
    mailbox: null,
    key: accountSyncKey(a.id),
  }));
  return [...mailboxes, ...accounts];
}

/**
 * Whether a sync of the selection runs: of its own key, or of its whole account, which
 * syncs every mailbox of the account (an account's first sync lists its folders while it
 * runs, and the selection then names them).
 */
export function anyTargetSyncing(state: MainState): boolean {
  return selectionSyncs(state).some((sync) => state.syncing[sync.key] === true || state.syncing[accountSyncKey(sync.accountId)] === true);
}

/** The open mailboxes that the daemon's last listing showed ahead of their cached lists, by sync key. */
function behindListingKeys(state: MainState): string {
  return behindListingTargets(currentTargets(state))
    .map((t) => mailboxSyncKey(t.account.id, t.mailbox))
    .join("\n");
}

export function selectedAccount(state: MainState): AccountView | undefined {
  return state.accounts.find((a) => a.id === state.selection.accountId);
}

export function selectedMailbox(state: MainState): MailboxView | undefined {
  const account = selectedAccount(state);
  if (!account) return undefined;
  return (state.mailboxes[account.id] ?? []).find((m) => mailboxKey(m) === state.selection.mailboxKey);
}

export function selectedThread(state: MainState): ThreadSummaryView | undefined {
  if (!state.selectedThreadKey) return undefined;
  return state.threads.find((t) => threadKey(t) === state.selectedThreadKey);
}

export function selectedMessage(state: MainState): MessageSummaryView | undefined {
  const thread = selectedThread(state);
  if (!thread) return undefined;
  const latest = thread.latest ?? undefined;
  if (!state.selectedMessageKey) return latest;
  const candidates = [...(latest ? [latest] : []), ...(state.threadMessages[threadKey(thread)] ?? [])];
  return candidates.find((m) => messageKey(m) === state.selectedMessageKey) ?? latest;
}

function selectedMessageKey(state: MainState): string | null {
  const message = selectedMessage(state);
  return message ? messageKey(message) : null;
}

/** The status line's failure: the daemon's restart while there is one, else the error. */
export function statusLineError(state: MainState): string | null {
  return state.daemonRestartText ?? state.error;
}

/** What the open folder shows in place of a list it could not read; null when it has none to show. */
export function folderFailureText(state: MainState): string | null {
  if (state.threadListFailure === null) return null;
  return unreadFolderText(state.threadListFailure, state.daemonRestartText === DAEMON_STARTING_TEXT);
}

/** The failed changes a retry may mend. */
export function retryableChanges(state: MainState): FailedChange[] {
  return state.failedChanges.filter((f) => f.retryable);
}

/** Whether a failed change no retry can mend waits to be dismissed. */
export function hasDismissableChange(state: MainState): boolean {
  return state.failedChanges.some((f) => !f.retryable);
}

export function isSingleView(state: MainState): boolean {
  const message = selectedMessage(state);
  if (state.selectedMessageKey && message && messageKey(message) === state.selectedMessageKey) return true;
  const thread = selectedThread(state);
  return !!thread && thread.messageCount <= 1;
}

/** The cached messages of the selected conversation. */
export function conversationMessages(state: MainState): MessageSummaryView[] {
  const key = conversationKey(state);
  return key ? (state.threadMessages[key] ?? []) : [];
}

function conversationKey(state: MainState): string | null {
  const message = selectedMessage(state);
  const thread = selectedThread(state);
  if (!message?.accountId || !thread?.threadId || !thread.latest?.mailboxHash) return null;
  return threadKey({ accountId: message.accountId, threadId: thread.threadId });
}

export function headerUnreadCount(state: MainState): number {
  if (specialFolder(state.selection.specialId)) {
    return currentTargets(state).reduce((sum, target) => sum + target.mailbox.unseen, 0);
  }
  const mailbox = selectedMailbox(state);
  if (mailbox) return mailbox.unseen;
  return state.threads.reduce((sum, thread) => sum + thread.unreadCount, 0);
}

export function messageMailbox(state: MainState): MailboxView | undefined {
  const message = selectedMessage(state);
  if (!message) return selectedMailbox(state);
  return (state.mailboxes[message.accountId] ?? []).find((m) => m.hash === message.mailboxHash);
}

/**
 * The mailbox of the selected message's account that `find` picks (its
 * archive, its trash), when the message does not already lie in it: the
 * daemon refuses a move whose source and destination are the same mailbox.
 */
function moveDestination(state: MainState, find: (mailboxes: readonly MailboxView[]) => MailboxView | undefined): MailboxView | undefined {
  const message = selectedMessage(state);
  if (!message) return undefined;
  const destination = find(state.mailboxes[message.accountId] ?? []);
  return destination && destination.hash !== message.mailboxHash ? destination : undefined;
}

/** Why a delete cannot go to the trash: the account has none, or the message lies in it. */
export function permanentDeleteReason(state: MainState, message: MessageSummaryView): string {
  const trash = trashMailboxOf(state.mailboxes[message.accountId] ?? []);
  return trash ? `The message is in ${trash.name || trash.path}.` : "This account has no Trash mailbox.";
}

/**
 * Delete moves the message to its account's trash when there is one and the
 * message is not already in it; otherwise it deletes it on the server, which
 * cannot be undone and so waits for the user's confirmation.
 */
export function deleteMovesToTrash(state: MainState): boolean {
  return moveDestination(state, trashMailboxOf) !== undefined;
}

/** Archive is offered only when the message's account has an archive mailbox and the message does not already lie in it. */
export function canArchive(state: MainState): boolean {
  return moveDestination(state, archiveMailboxOf) !== undefined;
}

/**
 * The special folder's label, else the open mailbox's whole path: its leaf name
 * alone would not tell Archive/Receipts from Receipts.
 */
export function listTitle(state: MainState): string {
  const mailbox = selectedMailbox(state);
  return specialFolder(state.selection.specialId)?.label ?? (mailbox ? mailbox.path || mailbox.name : undefined) ?? "Mailbox";
}

export function listSubtitle(state: MainState): string | null {
  if (specialFolder(state.selection.specialId)) return "All accounts";
  const account = selectedAccount(state);
  if (!account) return null;
  return account.identity && account.identity !== accountLabel(account) ? account.identity : account.id;
}

// ---- the model ----

/** What the model needs of the page; tests give their own. */
export interface MainWindowEnvironment {
  isVisible(): boolean;
  onFocus(listener: () => void): () => void;
  onVisibilityChange(listener: () => void): () => void;
  /** Subscribes to a window event; undefined outside the desktop shell. */
  listenEvent?: <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;
}

type Effect = { key: (state: MainState) => string; run: () => void };

export class MainWindowModel {
  private state: MainState = initialMainState();
  private readonly listeners = new Set<() => void>();
  private readonly effects: Effect[];
  private readonly effectKeys = new Map<Effect, string>();
  private readonly cleanups = new Map<string, () => void>();
  private readonly disposers: Array<() => void> = [];
  private reconciling = false;
  private dirty = false;
  private disposed = false;

  private accountsPass = 0;
  private threadLoadGeneration = 0;
  private conversationGeneration = 0;
  private detailGeneration = 0;
  private pollGeneration = 0;
  private readonly refreshing = new Set<string>();
  /**
   * The notice of the last sync that stored mail, while the status line may still show it:
   * a sync that overlapped it and stored nothing must not put "stored 0" in its place.
   */
  private newsNotice: string | null = null;
  /** Mailboxes whose opening started a sync because they looked never synced: once each. */
  private readonly syncedOnOpening = new Set<string>();
  /** The query the thread list was last loaded for; none while no folder could be listed. */
  private listedQuery: ThreadQuery | null = null;
  /** The daemon's cache revision when the lists were last read to follow the cache; none before. */
  private followedRevision: string | null = null;

  constructor(
    private readonly client: CommandClient,
    private readonly env: MainWindowEnvironment,
  ) {
    this.effects = [
      { key: (s) => String(s.accountsVersion), run: () => this.onAccountListChanged() },
      { key: (s) => String(s.accounts.length > 0), run: () => this.armReloadTriggers() },
      {
        key: (s) => JSON.stringify([currentThreadQuery(s), mailboxStructureKey(s.accounts, s.mailboxes)]),
        run: () => this.loadThreadList(),
      },
      { key: (s) => this.conversationInputs(s), run: () => this.loadConversation() },
      {
        key: (s) => JSON.stringify([selectedMessage(s)?.accountId ?? null, selectedMessage(s)?.envelopeHash ?? null]),
        run: () => this.loadDetail(),
      },
      { key: (s) => String(anyTargetSyncing(s)), run: () => this.armSyncPoll() },
      { key: behindListingKeys, run: () => this.syncBehindListing() },
      { key: (s) => s.followedOperations.join("\n"), run: () => this.restartPendingPoll() },
      { key: (s) => selectedMessageKey(s) ?? "", run: () => this.releaseMarkReadHold() },
      { key: (s) => this.markReadInputs(s), run: () => this.armMarkRead() },
    ];
  }

  getState = (): MainState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Starts the window: event subscriptions, queued changes, then the accounts. */
  start(): void {
    this.subscribeWindowEvents();
    void this.loadInitialPendingOperations();
    this.reconcile();
    void this.loadAccounts();
  }

  dispose(): void {
    this.disposed = true;
    for (const cleanup of this.cleanups.values()) cleanup();
    this.cleanups.clear();
    for (const dispose of this.disposers.splice(0)) dispose();
    this.listeners.clear();
  }

  private update(change: Partial<MainState> | ((state: MainState) => Partial<MainState>)): void {
    if (this.disposed) return;
    const patch = typeof change === "function" ? change(this.state) : change;
    // A new or cleared error ends any condition the old one was waiting for.
    const condition = "error" in patch && !("errorCondition" in patch) ? { errorCondition: null } : {};
    // Any other notice ends the following of an outgoing message.
    const outbox = "notice" in patch && !("noticeOutbox" in patch) ? { noticeOutbox: null } : {};
    this.state = { ...this.state, ...patch, ...condition, ...outbox };
    this.reconcile();
    for (const listener of this.listeners) listener();
  }

  private setError(failure: unknown, condition: ErrorCondition | null = null): void {
    this.update({ error: errorText(failure), errorCondition: condition });
  }

  /** Clears the error when it was waiting for this condition to end. */
  private endCondition(condition: ErrorCondition): void {
    if (this.state.errorCondition === condition) this.update({ error: null });
  }

  /**
   * A failure about one message. When the daemon says the message is gone from
   * its mailbox, the error says so in words instead of naming hashes.
   */
  private setMessageError(failure: unknown, accountId: string, mailboxHash: string): void {
    this.update({ error: this.messageErrorText(failure, accountId, mailboxHash) });
  }

  private messageErrorText(failure: unknown, accountId: string, mailboxHash: string): string {
    const text = errorText(failure);
    if (!isGoneMessageError(text)) return text;
    const mailbox = (this.state.mailboxes[accountId] ?? []).find((m) => m.hash === mailboxHash);
    return goneMessageText(mailbox ? mailbox.name || mailbox.path : "its mailbox");
  }

  /** Runs every effect whose inputs changed, until the state settles. */
  private reconcile(): void {
    if (this.reconciling) {
      this.dirty = true;
      return;
    }
    this.reconciling = true;
    try {
      do {
        this.dirty = false;
        for (const effect of this.effects) {
          const key = effect.key(this.state);
          if (this.effectKeys.get(effect) === key) continue;
          this.effectKeys.set(effect, key);
          effect.run();
        }
      } while (this.dirty && !this.disposed);
    } finally {
      this.reconciling = false;
    }
  }

  /** Replaces the cleanup registered under a name, running the old one. */
  private setCleanup(name: string, cleanup: (() => void) | null): void {
    this.cleanups.get(name)?.();
    this.cleanups.delete(name);
    if (cleanup) this.cleanups.set(name, cleanup);
  }

  // ---- window events ----

  private subscribeWindowEvents(): void {
    const listen = this.env.listenEvent;
    if (!listen) return;
    const subscribe = <T>(event: string, handler: (payload: T) => void) => {
      listen<T>(event, handler).then(
        (unlisten) => (this.disposed ? unlisten() : this.disposers.push(unlisten)),
        (failure) => this.setError(failure),
      );
    };
    subscribe<ComposeSentPayload>(COMPOSE_SENT_EVENT, (payload) => {
      const status = composeSentStatus(payload);
      this.update({
        notice: composeSentNotice(payload),
        noticeOutbox: status === "sent" ? null : { id: payload.outboxId, status },
      });
    });
    subscribe<AccountsChangedPayload | null>(ACCOUNTS_CHANGED_EVENT, (payload) => void this.onAccountsChangedEvent(payload));
    subscribe<DaemonRestartPayload>(DAEMON_RESTART_EVENT, (payload) => void this.onDaemonRestart(payload));
  }

  /**
   * The desktop brings back a daemon that went away. Meanwhile the status line says so in
   * place of the failures of calls that found no daemon; once one answers, everything is
   * read again, a folder that could not be read among them, and the first reload that gets
   * through ends those failures (the window's own connection may take a moment longer).
   */
  private async onDaemonRestart(payload: DaemonRestartPayload): Promise<void> {
    if (payload.state !== "started") {
      const text = payload.state === "starting" ? DAEMON_STARTING_TEXT : daemonStartFailedText(payload.failure ?? "");
      this.update({ daemonRestartText: text });
      return;
    }
    if (this.state.accounts.length === 0) await this.loadAccounts();
    await this.backgroundReload();
  }

  /**
   * The accounts changed in the settings window. An account saved whose first sync failed
   * is no success: the window then says what the settings window says, as a failure.
   */
  private async onAccountsChangedEvent(payload: AccountsChangedPayload | null): Promise<void> {
    const accounts = await this.loadAccounts();
    try {
      await this.reloadMailboxes(accounts, true);
      const syncFailure = payload?.syncFailure;
      this.update(syncFailure ? { error: syncFailure, notice: null } : { notice: ACCOUNTS_CHANGED_NOTICE });
    } catch (failure) {
      this.setError(failure);
    }
  }

  // ---- accounts and mailboxes ----

  async loadAccounts(): Promise<AccountView[]> {
    this.update({ busy: true, error: null });
    try {
      const accounts = await this.client.listAccounts();
      this.update((s) => ({
        accounts,
        accountsVersion: s.accountsVersion + 1,
        selection: selectionAfterAccountLoad(s.selection, accounts),
        ...(accounts.length === 0 ? { error: NO_ACCOUNTS_TEXT } : {}),
      }));
      return accounts;
    } catch (failure) {
      this.setError(failure);
      return this.state.accounts;
    } finally {
      this.update({ busy: false });
    }
  }

  private onAccountListChanged(): void {
    const accounts = this.state.accounts;
    const pass = ++this.accountsPass;
    const outboxGone = this.state.outboxAccountId !== null && !accounts.some((a) => a.id === this.state.outboxAccountId);
    const outboxPatch = outboxGone ? { outboxOpen: false, outboxAccountId: null } : {};
    if (this.state.accountsVersion === 0) return;
    if (accounts.length === 0) {
      this.update({
        ...outboxPatch,
        mailboxes: {},
        mailboxesLoading: false,
        expandedAccounts: [],
        knownAccounts: [],
        selection: DEFAULT_SELECTION,
      });
      return;
    }
    this.update({ ...outboxPatch, error: null, mailboxesLoading: true });
    this.fetchMailboxes(accounts).then(
      (map) => pass === this.accountsPass && this.applyMailboxes(map, accounts),
      (failure) => pass === this.accountsPass && this.setError(failure),
    ).finally(() => pass === this.accountsPass && this.update({ mailboxesLoading: false }));
  }

  private async fetchMailboxes(accounts: readonly AccountView[]): Promise<MailboxMap> {
    const lists = await Promise.all(accounts.map((account) => this.client.listMailboxes(account.id)));
    const map: Record<string, MailboxView[]> = {};
    accounts.forEach((account, index) => (map[account.id] = lists[index]));
    return map;
  }

  private applyMailboxes(map: MailboxMap, accounts: readonly AccountView[]): void {
    this.update((s) => ({
      mailboxes: map,
      expandedAccounts: nextExpandedAccounts(s.expandedAccounts, s.knownAccounts, accounts),
      knownAccounts: accounts.map((a) => a.id),
      selection: resolveSelection(s.selection, accounts, map),
    }));
  }

  /** Reloads the given accounts' mailboxes and, when asked, the thread list; failures go to the caller. */
  async reloadMailboxes(accounts: readonly AccountView[] = this.state.accounts, refreshMessages = false): Promise<void> {
    if (accounts.length === 0) return;
    const map = await this.fetchMailboxes(accounts);
    this.applyMailboxes(map, accounts);
    if (refreshMessages) await this.reloadThreads(currentThreadQuery(this.state), accounts, map);
  }

  /** A reload the user did not ask for: its failure clears once a later one succeeds. */
  private backgroundReload(): Promise<void> {
    if (this.state.outboxOpen) this.update((s) => ({ outboxFollow: s.outboxFollow + 1 }));
    const reloaded = this.reloadMailboxes(this.state.accounts, true).then(
      () => {
        this.endCondition("daemon");
        // A daemon answers: the failures of the calls that found none are over.
        if (this.state.daemonRestartText !== null) this.update({ daemonRestartText: null, error: null });
      },
      (failure) => this.setError(failure, "daemon"),
    );
    return Promise.all([reloaded, this.followNoticeOutbox()]).then(() => undefined);
  }

  /**
   * Brings a notice about an outgoing message up to its outbox state: the
   * daemon may have sent it since (a Retry, its periodic flush) or the user
   * removed it. A removed message takes its notice with it; a sent one ends
   * the following. A failed read leaves the notice for the next try; the
   * reloads beside it report an unreachable daemon.
   */
  async followNoticeOutbox(): Promise<void> {
    const followed = this.state.noticeOutbox;
    if (!followed) return;
    let entries;
    try {
      entries = await this.client.listOutbox({ accountId: null, includeSent: true, limit: OUTBOX_FOLLOW_LIMIT });
    } catch {
      return;
    }
    if (this.state.noticeOutbox !== followed) return;
    const entry = entries.find((e) => e.id === followed.id);
    if (!entry) {
      this.update({ notice: null });
      return;
    }
    if (entry.status === followed.status) return;
    this.update({
      notice: outboxMessageNotice(entry.id, entry.status, entry.lastError),
      noticeOutbox: entry.status === "sent" ? null : { id: entry.id, status: entry.status },
    });
  }

  /**
   * Reloads the lists when the daemon's cache changed since they were last read here. The
   * revision is read before the reload, so a write during it shows at the next tick. A
   * daemon out of reach or one that gives no revision is reloaded every time, as the
   * reload is what reports it unreachable (and clears that once it answers).
   */
  private async followCache(): Promise<void> {
    const status = await this.client.daemonStatus().catch(() => null);
    const revision = status?.connected ? (status.cacheRevision ?? null) : null;
    if (revision !== null && revision === this.followedRevision) return;
    this.followedRevision = revision;
    await this.backgroundReload();
  }

  private reloadEverything = (): void => {
    void this.backgroundReload();
  };

  private armReloadTriggers(): void {
    if (this.state.accounts.length === 0) {
      this.setCleanup("reloadTriggers", null);
      return;
    }
    const stopFocus = this.env.onFocus(this.reloadEverything);
    const stopVisibility = this.env.onVisibilityChange(() => {
      if (this.env.isVisible()) this.reloadEverything();
    });
    const timer = setInterval(() => {
      const s = this.state;
      if (s.accounts.some((a) => (s.mailboxes[a.id] ?? []).length === 0)) this.reloadEverything();
    }, EMPTY_MAILBOX_RELOAD_MS);
    let following = false;
    const follow = setInterval(() => {
      if (following || !this.env.isVisible()) return;
      following = true;
      this.followCache().finally(() => (following = false));
    }, CACHE_FOLLOW_MS);
    this.setCleanup("reloadTriggers", () => {
      stopFocus();
      stopVisibility();
      clearInterval(timer);
      clearInterval(follow);
    });
  }

  // ---- thread list ----

  /**
   * Lists the open folder afresh when the folder or the search changed. When only the
   * folder list changed around it (a Refresh or another client made or removed a folder),
   * the same query is read again in place: the list and the open message stay on screen
   * until the new list replaces them, keeping the selection where it is still listed.
   */
  private loadThreadList(): void {
    const generation = ++this.threadLoadGeneration;
    const query = currentThreadQuery(this.state);
    const { accounts, mailboxes } = this.state;
    const listed = this.listedQuery;
    if (queryTargets(query, accounts, mailboxes).length === 0) {
      this.listedQuery = null;
      this.update({ threads: [], selectedThreadKey: null, selectedMessageKey: null, threadListFailure: null, threadListLoading: false });
      return;
    }
    this.listedQuery = query;
    if (!listed || !threadQueryEquals(listed, query)) {
      this.update({ ...CLEARED_THREAD_LIST, threadListLoading: true, error: null });
    }
    this.loadTargetThreads(query, accounts, mailboxes).then(
      ({ targets, lists }) => {
        if (generation !== this.threadLoadGeneration || !threadQueryEquals(query, currentThreadQuery(this.state))) return;
        this.syncNeverSynced(neverSyncedTargets(query, targets, lists));
        this.applyThreads(joinedThreads(query, lists));
        // A read that went through ends the failures of the reads before it.
        this.endCondition("daemon");
      },
      (failure) => {
        if (generation === this.threadLoadGeneration) {
          this.update({ threadListFailure: errorText(failure), threadListLoading: false });
        }
        this.setError(failure, "daemon");
      },
    );
  }

  /**
   * A folder opened on mailboxes that were never synced starts the sync the
   * Refresh button starts, instead of standing empty while the server holds
   * mail; once per mailbox, so a sync that brings nothing does not repeat.
   */
  private syncNeverSynced(targets: readonly MailboxTarget[]): void {
    const fresh = targets.filter((t) => !this.syncedOnOpening.has(mailboxSyncKey(t.account.id, t.mailbox)));
    if (fresh.length === 0) return;
    for (const t of fresh) this.syncedOnOpening.add(mailboxSyncKey(t.account.id, t.mailbox));
    this.syncForMark(fresh);
  }

  /**
   * An open folder whose mailbox the daemon's last listing showed ahead of its cached list
   * (mail another client put there, counted and not yet listed) is synced as the Refresh
   * button syncs it: the cached list shows at once, the new mail once the sync lands. Each
   * time the folder opens so, or a reload of the counts finds the open folder so; a sync
   * catches it up, and one that could not is not repeated until either happens again.
   */
  private syncBehindListing(): void {
    this.syncForMark(behindListingTargets(currentTargets(this.state)));
  }

  /**
   * The sync a mark of the open folder asks for (behind its listing, never synced): the
   * selection's syncs, but none of a mailbox already being synced, by its own sync or its
   * whole account's. A folder opened while its sync runs (an account's first sync lists
   * the Inbox ahead of its list) waits for that sync, which brings what the mark shows; a
   * second one would store nothing and only say so.
   */
  private syncForMark(marked: readonly MailboxTarget[]): void {
    const waiting = marked.filter((t) => !this.beingSynced(t.account.id, mailboxSyncKey(t.account.id, t.mailbox)));
    if (waiting.length === 0) return;
    const syncs = selectionSyncs(this.state).filter((sync) => !this.beingSynced(sync.accountId, sync.key));
    if (syncs.length > 0) void this.runSyncs(syncs, false);
  }

  /** Whether a sync under that key runs, or one of its whole account, which covers every mailbox of it. */
  private beingSynced(accountId: string, key: string): boolean {
    return this.refreshing.has(key) || this.refreshing.has(accountSyncKey(accountId));
  }

  /** The thread list of a query: at most 100 threads, newest first, always from offset 0. */
  async loadThreads(query: ThreadQuery, accounts: readonly AccountView[], mailboxes: MailboxMap): Promise<ThreadSummaryView[]> {
    const { lists } = await this.loadTargetThreads(query, accounts, mailboxes);
    return joinedThreads(query, lists);
  }

  /** The query's mailboxes and the thread list of each. */
  private async loadTargetThreads(
    query: ThreadQuery,
    accounts: readonly AccountView[],
    mailboxes: MailboxMap,
  ): Promise<{ targets: MailboxTarget[]; lists: ThreadSummaryView[][] }> {
    const targets = queryTargets(query, accounts, mailboxes);
    const search = query.query.trim() || null;
    const lists = await Promise.all(
      targets.map((target) =>
        this.client.listThreads({
          accountId: target.account.id,
          mailbox: mailboxSelector(target.mailbox),
          limit: THREAD_LIMIT,
          offset: 0,
          query: search,
        }),
      ),
    );
    return { targets, lists };
  }

  private applyThreads(threads: ThreadSummaryView[]): void {
    this.update((s) => {
      const kept = s.selectedThreadKey && threads.some((t) => threadKey(t) === s.selectedThreadKey);
      return {
        threads,
        selectedThreadKey: kept ? s.selectedThreadKey : threads[0] ? threadKey(threads[0]) : null,
        threadListFailure: null,
        threadListLoading: false,
      };
    });
  }

  /** Reloads the list in place; applied only while the thread query is unchanged. */
  async reloadThreads(
    query: ThreadQuery = currentThreadQuery(this.state),
    accounts: readonly AccountView[] = this.state.accounts,
    mailboxes: MailboxMap = this.state.mailboxes,
  ): Promise<void> {
    const copy = { ...query };
    const threads = await this.loadThreads(copy, accounts, mailboxes);
    if (threadQueryEquals(copy, currentThreadQuery(this.state))) this.applyThreads(threads);
  }

  // ---- conversation and detail ----

  private conversationInputs(s: MainState): string {
    const key = conversationKey(s);
    return JSON.stringify([key, selectedThread(s)?.latest?.mailboxHash ?? null, key !== null && key in s.threadMessages]);
  }

  private loadConversation(): void {
    const generation = ++this.conversationGeneration;
    const key = conversationKey(this.state);
    const thread = selectedThread(this.state);
    const message = selectedMessage(this.state);
    if (!key || !thread?.latest || !message || key in this.state.threadMessages) return;
    const inputs = this.conversationInputs(this.state);
    this.client.getThread(message.accountId, thread.threadId, thread.latest.mailboxHash).then(
      (messages) => {
        if (generation !== this.conversationGeneration || inputs !== this.conversationInputs(this.state)) return;
        this.update((s) => ({ threadMessages: { ...s.threadMessages, [key]: messages } }));
      },
      (failure) => generation === this.conversationGeneration && this.setError(failure),
    );
  }

  private loadDetail(): void {
    const generation = ++this.detailGeneration;
    const message = selectedMessage(this.state);
    const loading = Boolean(message?.accountId && message.envelopeHash);
    this.update({ detail: null, detailLoading: loading });
    if (!loading || !message) return;
    this.client.getMessage(message.accountId, message.envelopeHash, { firstPart: true }).then(
      (detail) => generation === this.detailGeneration && this.update({ detail: detail ?? null, detailLoading: false }),
      (failure) => {
        if (generation !== this.detailGeneration) return;
        this.update({ detailLoading: false });
        this.setMessageError(failure, message.accountId, message.mailboxHash);
      },
    );
  }

  /** The whole of the shown message, in place of the first part it was shown by. */
  showWholeMessage(): void {
    const generation = this.detailGeneration;
    const message = selectedMessage(this.state);
    if (!message || !this.state.detail?.bodyHtmlClipped) return;
    this.client.getMessage(message.accountId, message.envelopeHash).then(
      (detail) => generation === this.detailGeneration && detail && this.update({ detail }),
      (failure) => generation === this.detailGeneration && this.setMessageError(failure, message.accountId, message.mailboxHash),
    );
  }

  // ---- selection and view requests ----

  selectMailbox(accountId: string, mailbox: MailboxView): void {
    // A level without mail has no list to open: choosing it folds or unfolds it.
    if (!isSelectable(mailbox)) {
      this.toggleMailboxExpanded(accountId, mailbox);
      return;
    }
    this.update({ selection: mailboxSelection(accountId, mailbox), selectedThreadKey: null, selectedMessageKey: null, detail: null });
  }

  selectSpecial(id: SpecialFolderId): void {
    this.update({ selection: specialSelection(id), selectedThreadKey: null, selectedMessageKey: null, detail: null });
  }

  selectThread(thread: ThreadSummaryView): void {
    this.openByUser({ selectedThreadKey: threadKey(thread), selectedMessageKey: null });
  }

  selectThreadMessage(thread: ThreadSummaryView, message: MessageSummaryView): void {
    this.openByUser({ selectedThreadKey: threadKey(thread), selectedMessageKey: messageKey(message) });
  }

  /** Selects what the user chose and remembers the message it shows as opened by them. */
  private openByUser(selection: Pick<MainState, "selectedThreadKey" | "selectedMessageKey">): void {
    this.update((s) => ({ ...selection, openedMessageKey: selectedMessageKey({ ...s, ...selection }) }));
  }

  toggleThreadExpanded(thread: ThreadSummaryView): void {
    const key = threadKey(thread);
    const expanding = !this.state.expandedThreads.includes(key);
    this.update((s) => ({ expandedThreads: expanding ? [...s.expandedThreads, key] : s.expandedThreads.filter((k) => k !== key) }));
    if (!expanding || key in this.state.threadMessages || !thread.latest) return;
    this.client.getThread(thread.accountId, thread.threadId, thread.latest.mailboxHash).then(
      (messages) => this.update((s) => ({ threadMessages: { ...s.threadMessages, [key]: messages } })),
      (failure) => this.setError(failure),
    );
  }

  toggleMailboxExpanded(accountId: string, mailbox: MailboxView): void {
    const key = mailboxSyncKey(accountId, mailbox);
    this.update((s) => ({ collapsedMailboxes: toggled(s.collapsedMailboxes, key) }));
  }

  toggleAccount(accountId: string): void {
    this.update((s) => ({ expandedAccounts: toggled(s.expandedAccounts, accountId) }));
  }

  toggleSidebarEntry(id: SidebarEntryId): void {
    this.update((s) => ({ expandedSidebarEntries: toggled(s.expandedSidebarEntries, id) }));
  }

  setSearchText(text: string): void {
    this.update({ searchText: text });
    const timer = setTimeout(() => this.update({ debouncedSearchText: text }), SEARCH_DEBOUNCE_MS);
    this.setCleanup("searchDebounce", () => clearTimeout(timer));
  }

  openOutbox(accountId: string | null): void {
    this.update({ outboxOpen: true, outboxAccountId: accountId });
  }

  closeOutbox(): void {
    this.update({ outboxOpen: false, outboxAccountId: null });
  }

  clearError(): void {
    this.update({ error: null });
  }

  reportError(failure: unknown): void {
    this.setError(failure);
  }

  // ---- refresh ----

  /** The Refresh button: nothing while a sync of the selection still runs. */
  async syncSelection(): Promise<void> {
    const syncs = selectionSyncs(this.state);
    if (syncs.length === 0 || syncs.some((sync) => this.beingSynced(sync.accountId, sync.key))) return;
    await this.runSyncs(syncs, true);
  }

  /**
   * Runs the syncs at once and reports each account's outcome: the notice sums the syncs
   * that went through, and the mail they stored is listed, while a sync that failed (an
   * account whose password is wrong beside a healthy one) is named with its account in the
   * status line. The user's Refresh starts with a clean status line; a sync the window
   * starts on its own leaves the notice until it has its own to show, and a notice of mail
   * stored is never replaced by the word of an overlapping sync that stored none.
   */
  private async runSyncs(syncs: readonly SelectionSync[], byUser: boolean): Promise<void> {
    const keys = syncs.map((sync) => sync.key);
    for (const key of keys) this.refreshing.add(key);
    this.update((s) => ({
      syncing: { ...s.syncing, ...Object.fromEntries(keys.map((k) => [k, true as const])) },
      error: null,
      ...(byUser ? { notice: null } : {}),
    }));
    try {
      const outcomes = await Promise.allSettled(syncs.map((sync) => this.client.syncMail(sync.accountId, sync.mailbox)));
      const reports = outcomes.flatMap((outcome) => (outcome.status === "fulfilled" ? [outcome.value] : []));
      const failures = outcomes.flatMap((outcome, index) =>
        outcome.status === "rejected" ? [{ accountId: syncs[index].accountId, text: errorText(outcome.reason) }] : [],
      );
      if (reports.length > 0) this.showSyncNotice(reports);
      if (failures.length > 0) this.update({ error: syncFailureText(this.state.accounts, failures, reports.length > 0), errorCondition: "server" });
      else this.endCondition("server");
      const accountIds = [...new Set(syncs.map((sync) => sync.accountId))];
      const lists = await Promise.all(accountIds.map((id) => this.client.listMailboxes(id)));
      const map: Record<string, MailboxView[]> = { ...this.state.mailboxes };
      accountIds.forEach((id, index) => (map[id] = lists[index]));
      this.update((s) => ({ mailboxes: map, selection: resolveSelection(s.selection, s.accounts, map) }));
      await this.reloadThreads(currentThreadQuery(this.state), this.state.accounts, map);
    } catch (failure) {
      this.setError(failure, "server");
    } finally {
      for (const key of keys) this.refreshing.delete(key);
      this.update((s) => {
        const syncing = { ...s.syncing };
        for (const key of keys) delete syncing[key];
        return { syncing };
      });
    }
  }

  private showSyncNotice(reports: readonly SyncReportView[]): void {
    const stored = storedMessages(reports);
    if (stored === 0 && this.newsNotice !== null && this.state.notice === this.newsNotice) return;
    const notice = syncNotice(reports);
    this.newsNotice = stored > 0 ? notice : null;
    this.update({ notice });
  }

  private armSyncPoll(): void {
    if (!anyTargetSyncing(this.state)) {
      this.setCleanup("syncPoll", null);
      return;
    }
    let running = false;
    const timer = setInterval(() => {
      if (running) return;
      running = true;
      this.reloadThreads()
        .then(() => this.endCondition("daemon"))
        .catch((failure) => this.setError(failure, "daemon"))
        .finally(() => (running = false));
    }, SYNC_POLL_MS);
    this.setCleanup("syncPoll", () => clearInterval(timer));
  }

  // ---- queued server changes ----

  private async loadInitialPendingOperations(): Promise<void> {
    try {
      const operations = await this.client.listPendingOperations({
        accountId: null,
        includeFinished: false,
        limit: PENDING_OPERATIONS_LIMIT,
      });
      this.update((s) => ({ followedOperations: initialFollowed(s.followedOperations, operations) }));
    } catch {
      // Queued changes from before the start are only a convenience; a
      // failure here must not greet the user with an error.
    }
  }

  trackOperation(operationId: string): void {
    this.update((s) => ({ followedOperations: followOperation(s.followedOperations, operationId) }));
  }

  private restartPendingPoll(): void {
    const generation = ++this.pollGeneration;
    if (this.state.followedOperations.length === 0) {
      this.setCleanup("pendingPoll", null);
      return;
    }
    let running = false;
    const tick = () => {
      if (running) return;
      running = true;
      this.pollPendingOperations(generation).finally(() => (running = false));
    };
    const timer = setInterval(tick, PENDING_POLL_MS);
    this.setCleanup("pendingPoll", () => clearInterval(timer));
    tick();
  }

  private async pollPendingOperations(generation: number): Promise<void> {
    const followed = this.state.followedOperations;
    let operations: PendingOperationView[];
    try {
      operations = await this.client.listPendingOperations({ accountId: null, includeFinished: true, limit: PENDING_OPERATIONS_LIMIT });
    } catch (failure) {
      if (generation === this.pollGeneration) this.setError(failure, "daemon");
      return;
    }
    if (generation !== this.pollGeneration) return;
    this.endCondition("daemon");
    const outcome = evaluatePoll(followed, operations);
    this.update({
      ...(outcome.failed.length > 0 ? this.failurePatch(outcome.failed) : {}),
      ...(outcome.waitingError !== this.state.waitingChangeError ? { waitingChangeError: outcome.waitingError } : {}),
      ...(outcome.heldWords !== this.state.heldChangeWords ? { heldChangeWords: outcome.heldWords } : {}),
      ...(outcome.stillFollowed.length !== followed.length ? { followedOperations: outcome.stillFollowed } : {}),
    });
    // Changes that went through reached the server: it is back.
    if (outcome.finished > 0 && outcome.failed.length === 0) this.endCondition("server");
    if (outcome.finished > 0) {
      await this.reloadMailboxes(this.state.accounts, true).catch((failure) => this.setError(failure));
    }
  }

  /**
   * How changes that failed for good show: each joins the failures the window holds, with
   * Retry when trying again may help; in plain words with Dismiss when its message is gone
   * or the daemon will never make it, since a retry could only fail again. The status line
   * tells of the last one; the sidebar counts them all. A notice that a change was queued
   * is over: it must not show again once the failure's text is dismissed or replaced.
   */
  private failurePatch(failed: readonly PendingOperationView[]): Partial<MainState> {
    const found = failed.map((operation) => this.failedChange(operation));
    return {
      failedChanges: withFailedChanges(this.state.failedChanges, found),
      error: found[found.length - 1].text,
      notice: null,
    };
  }

  private failedChange(operation: PendingOperationView): FailedChange {
    const remedy = failureRemedy(operation.lastError, operation.finalFailure === true);
    if (remedy === "retry") return { operation, retryable: true, text: failedChangeText(operation) };
    const text =
      remedy === "gone"
        ? this.messageErrorText(operation.lastError, operation.accountId, operation.sourceMailboxHash)
        : finalFailureText(operation);
    return { operation, retryable: false, text };
  }

  /** Takes away the failures no retry can mend, and the text of one when the status line still shows it. */
  dismissFailure(): void {
    this.update((s) => {
      const dismissed = s.failedChanges.filter((f) => !f.retryable);
      return {
        failedChanges: s.failedChanges.filter((f) => f.retryable),
        ...(dismissed.some((f) => f.text === s.error) ? { error: null } : {}),
      };
    });
  }

  /**
   * Queues every failed change a retry may mend again, each on its own: one the daemon
   * refuses for now stays held, with its refusal in the status line, while the others are
   * followed. A refusal no later Retry can turn does not leave a Retry that can only fail
   * again: a change that is no longer failed (retried elsewhere, or made) is followed
   * until the daemon says how it ended, and one the daemon will never take again is held
   * for Dismiss, in plain words.
   */
  async retryFailedChange(): Promise<void> {
    const retrying = retryableChanges(this.state);
    if (retrying.length === 0) return;
    this.update({ error: null });
    const outcomes = await Promise.allSettled(retrying.map((f) => this.client.retryPendingOperation(f.operation.id)));
    const retried: PendingOperationView[] = [];
    const followed: string[] = [];
    const final: FailedChange[] = [];
    let refusal: string | null = null;
    outcomes.forEach((outcome, index) => {
      const { operation } = retrying[index];
      if (outcome.status === "fulfilled") {
        retried.push(outcome.value);
        followed.push(operation.id);
        return;
      }
      const text = errorText(outcome.reason);
      const refused = retryRefusal(text);
      if (refused === "not failed") followed.push(operation.id);
      else if (refused === "for good") final.push(this.failedChange({ ...operation, lastError: text, finalFailure: true }));
      else refusal = text;
    });
    const settled = new Set(followed);
    this.update((s) => ({
      failedChanges: withFailedChanges(s.failedChanges.filter((f) => !settled.has(f.operation.id)), final),
      followedOperations: followed.reduce(followOperation, s.followedOperations),
      ...(retried.length > 0 ? { notice: retriedNoticeText(retried) } : {}),
      error: refusal ?? final[final.length - 1]?.text ?? null,
    }));
    if (retried.length === 0) return;
    try {
      await this.reloadMailboxes(this.state.accounts, true);
    } catch (failure) {
      this.setError(failure);
    }
  }

  async changeMessageFlags(message: MessageSummaryView, change: FlagChange): Promise<void> {
    // Only the user marks a message unread; on the selected one that must
    // stick, not be read again by the automatic mark-read a moment later.
    const held = change.seen === false && selectedMessageKey(this.state) === messageKey(message);
    this.update((s) => ({ ...applyFlagChange(s, message, change), error: null, ...(held ? { markReadHeldFor: messageKey(message) } : {}) }));
    try {
      const receipt = await this.client.setMessageFlags({
        accountId: message.accountId,
        mailboxHash: message.mailboxHash,
        envelopeHash: message.envelopeHash,
        seen: change.seen ?? null,
        flagged: change.flagged ?? null,
      });
      this.trackOperation(receipt.operationId);
    } catch (failure) {
      this.setMessageError(failure, message.accountId, message.mailboxHash);
      await this.reloadMailboxes(this.state.accounts, true).catch((again) => this.setError(again));
    }
  }

  toggleFlagged(message: MessageSummaryView): Promise<void> {
    return this.changeMessageFlags(message, { flagged: !message.flagged });
  }

  toggleSeen(message: MessageSummaryView): Promise<void> {
    return this.changeMessageFlags(message, { seen: !message.seen });
  }

  /** "Mark selected read": flips the selected message's read state. */
  toggleSelectedSeen(): Promise<void> {
    const message = selectedMessage(this.state);
    return message ? this.toggleSeen(message) : Promise.resolve();
  }

  private removeThreadLocally(message: MessageSummaryView): void {
    const key = threadKey(message);
    this.update((s) => {
      const threadMessages = { ...s.threadMessages };
      delete threadMessages[key];
      return {
        threads: s.threads.filter((t) => threadKey(t) !== key),
        selectedThreadKey: s.selectedThreadKey === key ? null : s.selectedThreadKey,
        selectedMessageKey: null,
        expandedThreads: s.expandedThreads.filter((k) => k !== key),
        threadMessages,
        detail: null,
      };
    });
  }

  async archiveSelectedMessage(): Promise<void> {
    const message = selectedMessage(this.state);
    const archive = moveDestination(this.state, archiveMailboxOf);
    if (!message || !archive) return;
    await this.moveOut(message, archive, ARCHIVE_NOTICE);
  }

  /** Delete: to the trash when it can go there, else the permanent delete once the user confirms. */
  async deleteSelectedMessage(): Promise<void> {
    const message = selectedMessage(this.state);
    const trash = moveDestination(this.state, trashMailboxOf);
    if (!message) return;
    if (trash) {
      await this.moveOut(message, trash, TRASH_NOTICE);
      return;
    }
    this.update({ deleteConfirmation: message });
  }

  cancelDelete(): void {
    this.update({ deleteConfirmation: null });
  }

  /** Deletes the message the confirmation was asked for on the server. */
  async confirmDelete(): Promise<void> {
    const message = this.state.deleteConfirmation;
    if (!message) return;
    this.update({ deleteConfirmation: null });
    const unread = message.seen ? 0 : 1;
    await this.runRemoval(
      message,
      DELETE_NOTICE,
      (mailboxes) => adjustMailboxCounts(mailboxes, message.accountId, message.mailboxHash, -1, -unread),
      () => this.client.deleteMessage({ accountId: message.accountId, mailboxHash: message.mailboxHash, envelopeHash: message.envelopeHash }),
    );
  }

  /** Moves a message out of its mailbox into another of its account (archive, trash). */
  private moveOut(message: MessageSummaryView, destination: MailboxView, notice: string): Promise<void> {
    const unread = message.seen ? 0 : 1;
    return this.runRemoval(
      message,
      notice,
      (mailboxes) =>
        adjustMailboxCounts(
          adjustMailboxCounts(mailboxes, message.accountId, message.mailboxHash, -1, -unread),
          message.accountId,
          destination.hash,
          1,
          unread,
        ),
      () =>
        this.client.moveMessage({
          accountId: message.accountId,
          sourceMailboxHash: message.mailboxHash,
          destinationMailbox: mailboxSelector(destination),
          envelopeHash: message.envelopeHash,
        }),
    );
  }

  /** The shared course of archive and delete: remove at once, queue, follow, reload. */
  private async runRemoval(
    message: MessageSummaryView,
    notice: string,
    adjustCounts: (mailboxes: MailboxMap) => MailboxMap,
    queue: () => Promise<{ operationId: string }>,
  ): Promise<void> {
    this.update({ busy: true, error: null });
    this.removeThreadLocally(message);
    this.update((s) => ({ mailboxes: adjustCounts(s.mailboxes) }));
    try {
      const receipt = await queue();
      this.trackOperation(receipt.operationId);
      this.update({ notice });
      await this.reloadThreads();
    } catch (failure) {
      this.setError(failure);
      await this.reloadMailboxes(this.state.accounts, true).catch((again) => this.setError(again));
    } finally {
      this.update({ busy: false });
    }
  }

  // ---- automatic mark-read ----

  private releaseMarkReadHold(): void {
    const key = selectedMessageKey(this.state);
    if (this.state.markReadHeldFor !== null && this.state.markReadHeldFor !== key) this.update({ markReadHeldFor: null });
  }

  private markReadInputs(s: MainState): string {
    const message = selectedMessage(s);
    const key = message ? messageKey(message) : null;
    if (!message || message.seen || !s.detail || s.markReadHeldFor === key || s.openedMessageKey !== key) return "off";
    return JSON.stringify([message.accountId, message.envelopeHash, message.mailboxHash, message.seen]);
  }

  private armMarkRead(): void {
    const message = selectedMessage(this.state);
    if (this.markReadInputs(this.state) === "off" || !message) {
      this.setCleanup("markRead", null);
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const startTimer = () => {
      clearTimeout(timer);
      timer = undefined;
      if (!this.env.isVisible()) return;
      timer = setTimeout(() => {
        if (!this.env.isVisible()) return;
        const current = selectedMessage(this.state);
        if (current && sameMessage(current, message) && !current.seen) void this.changeMessageFlags(current, { seen: true });
      }, MARK_READ_DELAY_MS);
    };
    const stopVisibility = this.env.onVisibilityChange(startTimer);
    startTimer();
    this.setCleanup("markRead", () => {
      clearTimeout(timer);
      stopVisibility();
    });
  }
}

/** One list for a query: a special folder's lists merged, else the one mailbox's. */
function joinedThreads(query: ThreadQuery, lists: ThreadSummaryView[][]): ThreadSummaryView[] {
  return specialFolder(query.specialId) ? mergeThreadLists(lists) : (lists[0] ?? []);
}

function toggled<T>(list: readonly T[], item: T): T[] {
  return list.includes(item) ? list.filter((x) => x !== item) : [...list, item];
}
