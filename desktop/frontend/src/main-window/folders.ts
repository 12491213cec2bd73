// Keys, special folders and selection rules of the main window. Pure
// functions over the records the commands return.
import { Trash2 } from "lucide-react";
import type { AccountView, MailboxView, MessageSummaryView, SyncReportView, ThreadSummaryView } from "../lib/records";
import { mailboxIcon } from "./mailboxIcon";

export type MailboxMap = Readonly<Record<string, MailboxView[]>>;

/** Names a mailbox within its account: its path, else its hash. */
export function mailboxKey(mailbox: Pick<MailboxView, "path" | "hash">): string {
  return mailbox.path || mailbox.hash;
}

/**
 * Names a listed mailbox to the daemon: by its hash. The daemon also takes
 * paths, leaf names and names in any case, so by path "Receipts" could
 * reach "Archive/Receipts", or "Work" reach "work".
 */
export function mailboxSelector(mailbox: Pick<MailboxView, "hash">): string {
  return mailbox.hash;
}

/**
 * Whether a mailbox can be opened. A level of the server's hierarchy that
 * holds no mail is listed only so that its children have a parent: it expands
 * and collapses, it never becomes the open folder.
 */
export function isSelectable(mailbox: Pick<MailboxView, "selectable">): boolean {
  return mailbox.selectable !== false;
}

/** Names a mailbox across accounts. */
export function mailboxSyncKey(accountId: string, mailbox: Pick<MailboxView, "path" | "hash">): string {
  return `${accountId}:${mailboxKey(mailbox)}`;
}

export function threadKey(thread: { accountId: string; threadId: string }): string {
  return `${thread.accountId}:${thread.threadId}`;
}

export function messageKey(message: Pick<MessageSummaryView, "accountId" | "mailboxHash" | "envelopeHash">): string {
  return `${message.accountId}:${message.mailboxHash}:${message.envelopeHash}`;
}

export function sameMessage(
  a: Pick<MessageSummaryView, "accountId" | "mailboxHash" | "envelopeHash">,
  b: Pick<MessageSummaryView, "accountId" | "mailboxHash" | "envelopeHash">,
): boolean {
  return a.accountId === b.accountId && a.mailboxHash === b.mailboxHash && a.envelopeHash === b.envelopeHash;
}

/** Whether a mailbox is one of the user's own, not one of another user's or a shared namespace. */
export function isOwnMailbox(mailbox: Pick<MailboxView, "personal">): boolean {
  return mailbox.personal !== false;
}

/**
 * The one rule of every mailbox the window picks on the user's behalf (the
 * mailbox it opens, the archive and the trash its buttons move mail to, the
 * mailboxes of the unified folders): the first that a test finds, tests tried
 * in order, among the user's own mailboxes alone. A mailbox of another user's
 * or a shared namespace, which others read too, is used only where the user
 * opens it.
 */
function pickOwnMailbox(mailboxes: readonly MailboxView[], tests: ReadonlyArray<(mailbox: MailboxView) => boolean>): MailboxView | undefined {
  const own = mailboxes.filter(isOwnMailbox);
  for (const test of tests) {
    const found = own.find(test);
    if (found) return found;
  }
  return undefined;
}

export type SpecialFolderId = "inbox" | "archive";

export interface SpecialFolder {
  id: SpecialFolderId;
  label: string;
  specialUsages: string[];
  nameNeedle: string;
}

export const SPECIAL_FOLDERS: readonly SpecialFolder[] = [
  { id: "inbox", label: "Inbox", specialUsages: ["Inbox"], nameNeedle: "inbox" },
  { id: "archive", label: "Archive", specialUsages: ["Archive"], nameNeedle: "archive" },
];

export function specialFolder(id: string | null | undefined): SpecialFolder | undefined {
  return SPECIAL_FOLDERS.find((folder) => folder.id === id);
}

function normalizeUsage(usage: string): string {
  return usage.trim().replace(/^\\/, "").toLowerCase();
}

/** The user's mailbox with a wanted special use, else the first whose name or path holds the needle. */
export function findSpecialMailbox(mailboxes: readonly MailboxView[], usages: readonly string[], needle: string): MailboxView | undefined {
  const wanted = usages.map(normalizeUsage);
  const lowerNeedle = needle.toLowerCase();
  return pickOwnMailbox(mailboxes, [
    (m) => isSelectable(m) && wanted.includes(normalizeUsage(m.specialUsage)),
    (m) => isSelectable(m) && `${m.name} ${m.path}`.toLowerCase().includes(lowerNeedle),
  ]);
}

export function defaultMailbox(mailboxes: readonly MailboxView[]): MailboxView | undefined {
  return findSpecialMailbox(mailboxes, ["Inbox"], "inbox") ?? pickOwnMailbox(mailboxes, [isSelectable]);
}

export function archiveMailboxOf(mailboxes: readonly MailboxView[]): MailboxView | undefined {
  return findSpecialMailbox(mailboxes, ["Archive"], "archive");
}

/** The account's trash: the user's mailbox with the special use Trash, else the one the sidebar draws as the trash can. */
export function trashMailboxOf(mailboxes: readonly MailboxView[]): MailboxView | undefined {
  return pickOwnMailbox(mailboxes, [(m) => normalizeUsage(m.specialUsage) === "trash", (m) => mailboxIcon(m) === Trash2]);
}

export interface SpecialTarget {
  account: AccountView;
  mailbox: MailboxView;
}

export function specialTargets(folder: SpecialFolder, accounts: readonly AccountView[], mailboxes: MailboxMap): SpecialTarget[] {
  const targets: SpecialTarget[] = [];
  for (const account of accounts) {
    const mailbox = findSpecialMailbox(mailboxes[account.id] ?? [], folder.specialUsages, folder.nameNeedle);
    if (mailbox) targets.push({ account, mailbox });
  }
  return targets;
}

export function accountLabel(account: Pick<AccountView, "id" | "displayName">): string {
  return account.displayName || account.id;
}

export function accountLabelById(accounts: readonly AccountView[], accountId: string): string {
  const account = accounts.find((a) => a.id === accountId);
  return account ? accountLabel(account) : accountId;
}

export interface MailboxSelection {
  specialId: SpecialFolderId | null;
  accountId: string | null;
  mailboxKey: string | null;
}

export const DEFAULT_SELECTION: MailboxSelection = { specialId: "inbox", accountId: null, mailboxKey: null };

export function specialSelection(id: SpecialFolderId): MailboxSelection {
  return { specialId: id, accountId: null, mailboxKey: null };
}

export function mailboxSelection(accountId: string, mailbox: MailboxView): MailboxSelection {
  return { specialId: null, accountId, mailboxKey: mailboxKey(mailbox) };
}

/** A selection that is valid for the given accounts and mailboxes. */
export function resolveSelection(selection: MailboxSelection, accounts: readonly AccountView[], mailboxes: MailboxMap): MailboxSelection {
  if (specialFolder(selection.specialId)) return specialSelection(selection.specialId as SpecialFolderId);
  const account = accounts.find((a) => a.id === selection.accountId);
  if (account) {
    const own = mailboxes[account.id] ?? [];
    if (own.some((m) => mailboxKey(m) === selection.mailboxKey && isSelectable(m))) return selection;
    const fallback = defaultMailbox(own);
    if (fallback) return mailboxSelection(account.id, fallback);
  }
  for (const candidate of accounts) {
    const fallback = defaultMailbox(mailboxes[candidate.id] ?? []);
    if (fallback) return mailboxSelection(candidate.id, fallback);
  }
  return DEFAULT_SELECTION;
}

/** What an account-list reload keeps of the selection before mailboxes arrive. */
export function selectionAfterAccountLoad(selection: MailboxSelection, accounts: readonly AccountView[]): MailboxSelection {
  if (specialFolder(selection.specialId)) return selection;
  if (accounts.some((a) => a.id === selection.accountId)) return selection;
  return DEFAULT_SELECTION;
}

export interface ThreadQuery extends MailboxSelection {
  query: string;
}

export function threadQueryEquals(a: ThreadQuery, b: ThreadQuery): boolean {
  return a.specialId === b.specialId && a.accountId === b.accountId && a.mailboxKey === b.mailboxKey && a.query === b.query;
}

/**
 * The fields of the mailbox structure whose change reloads the thread list;
 * counts alone are no change.
 */
export function mailboxStructureKey(accounts: readonly AccountView[], mailboxes: MailboxMap): string {
  return JSON.stringify(
    accounts.map((account) => [
      account.id,
      (mailboxes[account.id] ?? []).map((m) => [m.hash, m.path, m.name, normalizeUsage(m.specialUsage), isSelectable(m), isOwnMailbox(m)]),
    ]),
  );
}

export interface MailboxTarget {
  account: AccountView;
  mailbox: MailboxView;
}

/** The mailboxes a thread query reads: all targets of a special folder, or the one selected mailbox. */
export function queryTargets(query: MailboxSelection, accounts: readonly AccountView[], mailboxes: MailboxMap): MailboxTarget[] {
  const folder = specialFolder(query.specialId);
  if (folder) return specialTargets(folder, accounts, mailboxes);
  const account = accounts.find((a) => a.id === query.accountId);
  const mailbox = account ? (mailboxes[account.id] ?? []).find((m) => mailboxKey(m) === query.mailboxKey) : undefined;
  return account && mailbox && isSelectable(mailbox) ? [{ account, mailbox }] : [];
}

/**
 * The targets of an unfiltered listing that were never synced: the daemon
 * says no sync of the mailbox itself completed (whatever rows moves put
 * there), or the server reported mail in the mailbox (its total comes from
 * the server's status when the mailboxes are listed) while the cache lists
 * no thread of it.
 */
export function neverSyncedTargets(query: ThreadQuery, targets: readonly MailboxTarget[], lists: readonly ThreadSummaryView[][]): MailboxTarget[] {
  if (query.query.trim()) return [];
  return targets.filter(
    (target, index) => target.mailbox.synced === false || (target.mailbox.total > 0 && (lists[index] ?? []).length === 0),
  );
}

/**
 * The targets whose cached list the daemon says lacks what its last listing of the
 * account showed (mail another client put there is counted but not yet listed): opening
 * such a folder syncs it, so that what its count shows is listed.
 */
export function behindListingTargets(targets: readonly MailboxTarget[]): MailboxTarget[] {
  return targets.filter((target) => target.mailbox.behindListing === true);
}

/**
 * The accounts a Refresh of a unified folder syncs whole, beside its mailboxes: those
 * with no folders yet (added and never synced), whose sync by the daemon lists their
 * folders and fills their Inbox.
 */
export function accountsWithoutFolders(selection: MailboxSelection, accounts: readonly AccountView[], mailboxes: MailboxMap): AccountView[] {
  if (!specialFolder(selection.specialId)) return [];
  return accounts.filter((account) => (mailboxes[account.id] ?? []).length === 0);
}

/** Names the sync of a whole account (no mailbox of it named) beside the mailboxes' `mailboxSyncKey`s. */
export function accountSyncKey(accountId: string): string {
  return `${accountId}:`;
}

export const THREAD_LIMIT = 100;

/** Joins per-mailbox thread lists: newest first, ties in joined order, at most 100. */
export function mergeThreadLists(lists: readonly ThreadSummaryView[][]): ThreadSummaryView[] {
  return lists
    .flat()
    .sort((a, b) => b.latestTimestamp - a.latestTimestamp)
    .slice(0, THREAD_LIMIT);
}

function plural(count: number, singular: string, pluralForm: string): string {
  return `${count} ${count === 1 ? singular : pluralForm}`;
}

/** How many messages the syncs of the reports stored, summed. */
export function storedMessages(reports: readonly SyncReportView[]): number {
  return reports.reduce((sum, r) => sum + r.messagesStored, 0);
}

/** The notice after a refresh, from the summed sync reports. */
export function syncNotice(reports: readonly SyncReportView[]): string {
  const mailboxes = reports.reduce((sum, r) => sum + r.mailboxesSynced, 0);
  const stored = storedMessages(reports);
  return `Synced ${plural(mailboxes, "mailbox", "mailboxes")}, stored ${plural(stored, "message", "messages")}.`;
}

/** One sync of a Refresh that failed: its account and the failure's words. */
export interface SyncFailure {
  accountId: string;
  text: string;
}

/**
 * The status line's words for the syncs of a Refresh that failed. Where the others went
 * through, or the failures differ, each is named with its account (unless the daemon's
 * own words already name it), so that the user knows which account to look at; the same
 * words of the same account are said once. Where every sync failed alike (no daemon, no
 * network) they tell of no one account, and are said once as they are.
 */
export function syncFailureText(accounts: readonly AccountView[], failures: readonly SyncFailure[], othersSynced: boolean): string {
  const texts = [...new Set(failures.map((f) => f.text))];
  if (!othersSynced && texts.length === 1) return texts[0];
  const named = failures.map((f) => (f.text.includes(`\`${f.accountId}\``) ? f.text : `${accountLabelById(accounts, f.accountId)}: ${f.text}`));
  return [...new Set(named)].join("; ");
}

/** Expanded accounts after mailboxes are applied: new accounts open, the user's choice kept. */
export function nextExpandedAccounts(expanded: readonly string[], known: readonly string[], accounts: readonly AccountView[]): string[] {
  const ids = accounts.map((a) => a.id);
  const kept = expanded.filter((id) => ids.includes(id));
  const added = ids.filter((id) => !known.includes(id) && !kept.includes(id));
  return [...kept, ...added];
}

export interface MailboxTreeEntry {
  mailbox: MailboxView;
  /** How many listed ancestors it has: 0 at the top. */
  depth: number;
  /** Its leaf name under a listed parent; its whole path when its parent is not listed. */
  label: string;
  /** Whether mailboxes of the list nest under it. */
  hasChildren: boolean;
}

/**
 * The path of a mailbox's parent. The daemon names a mailbox by its path and
 * its leaf name, so the character in front of the leaf name is the server's
 * hierarchy delimiter and what comes before it the parent's path.
 */
function parentPath(mailbox: Pick<MailboxView, "path" | "name">): string | null {
  const { path, name } = mailbox;
  if (!name || path.length <= name.length + 1 || !path.endsWith(name)) return null;
  return path.slice(0, path.length - name.length - 1);
}

/**
 * An account's mailboxes in their nesting: each child right after its parent
 * (and its parent's earlier children), siblings in the listed order. The
 * children of a mailbox for which `collapsed` holds are left out.
 */
export function mailboxTree(mailboxes: readonly MailboxView[], collapsed: (mailbox: MailboxView) => boolean = () => false): MailboxTreeEntry[] {
  const byPath = new Map(mailboxes.map((m) => [m.path, m]));
  const children = new Map<MailboxView | null, MailboxView[]>();
  for (const mailbox of mailboxes) {
    const parentKey = parentPath(mailbox);
    const parent = parentKey !== null ? (byPath.get(parentKey) ?? null) : null;
    const siblings = children.get(parent) ?? [];
    siblings.push(mailbox);
    children.set(parent, siblings);
  }
  const entries: MailboxTreeEntry[] = [];
  const visit = (parent: MailboxView | null, depth: number) => {
    for (const mailbox of children.get(parent) ?? []) {
      const label = parent || parentPath(mailbox) === null ? mailbox.name || mailbox.path : mailbox.path;
      const hasChildren = (children.get(mailbox) ?? []).length > 0;
      entries.push({ mailbox, depth, label, hasChildren });
      if (!collapsed(mailbox)) visit(mailbox, depth + 1);
    }
  };
  visit(null, 0);
  return entries;
}
