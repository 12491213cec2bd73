// Rules for queued server changes: their texts, the evaluation of one poll of
// the daemon's pending operations, and the local (optimistic) form of a change.
import type { MailboxView, MessageDetailView, MessageSummaryView, PendingOperationView, ThreadSummaryView } from "../lib/records";
import { sameMessage, threadKey, type MailboxMap } from "./folders";

/**
 * How many operations the poll asks for: the daemon's own maximum, so a
 * followed change stays in view as long as the daemon can show it.
 */
export const PENDING_OPERATIONS_LIMIT = 500;
export const PENDING_POLL_MS = 750;

const KIND_LABELS: Record<string, string> = {
  set_flags: "Flag update",
  copy_message: "Message copy",
  move_message: "Message move",
  delete_message: "Message delete",
};

export function operationKindLabel(kind: string): string {
  return KIND_LABELS[kind] ?? kind;
}

/**
 * The pending-change line. With the error of a change that waits to be tried
 * again (the server out of reach, or an attempt it refused), the line says
 * so: such a change is still queued, not failed. Otherwise, with the words of a
 * change held behind another, it says what that change waits for.
 */
export function pendingLineText(count: number, waitingError: string | null = null, heldWords: string | null = null): string {
  const line = `${count} server change${count === 1 ? "" : "s"} pending`;
  if (waitingError) return `${line}, waiting to retry: ${waitingError}`;
  return heldWords ? `${line}; ${heldWords.charAt(0).toLowerCase()}${heldWords.slice(1)}` : line;
}

/** What holds a queued change back, in the daemon's words; null when nothing does. */
export function heldWords(operation: PendingOperationView): string | null {
  return operation.status === "queued" && operation.waitsFor ? operation.waitsFor : null;
}

/** Queued again after a try that did not go through; it will be tried again. */
export function isWaiting(operation: PendingOperationView): boolean {
  return operation.status === "queued" && operation.lastError !== "";
}

/** The sidebar's count of the failed changes the window holds. */
export function failedLineText(count: number): string {
  return `${count} server change${count === 1 ? "" : "s"} failed`;
}

/** What the window says once failed changes were queued again: the kind of one, the number of several. */
export function retriedNoticeText(retried: readonly PendingOperationView[]): string {
  const what = retried.length === 1 ? operationKindLabel(retried[0].kind) : `${retried.length} server changes`;
  return `${what} queued for retry.`;
}

export function failedChangeText(operation: PendingOperationView): string {
  return `${operationKindLabel(operation.kind)} failed after ${operation.attempts} attempts: ${operation.lastError || "Unknown error"}`;
}

// The daemon's words for a message that is gone: its cache no longer holds it in the
// named mailbox (another client moved or deleted it), on queueing a change, at its
// replay, on reading; or the server no longer lists it in the folder, or holds nothing
// at its UID, or holds another message there. (Older daemons said the first two of the
// server's cases in other words, which a change failed then still shows.)
const GONE_MESSAGE_ERRORS = [
  /No message `[^`]*` in mailbox `[^`]*` for account `[^`]*`/,
  /the message is no longer (?:at its UID )?in `[^`]*` on the server/,
  /Message `[^`]*` was not found while preparing flag update/,
  /No message `[^`]*` for account `[^`]*`/,
  /Message (?:\S+ \()?UID \d+\)? is no longer on the server/,
  /the message was replaced on the server; the change was not applied/,
];

// How the daemon ends the text of a change it will never make again (its mailbox was
// renumbered or is gone from the server, the account now reads another login's mail).
const NOT_APPLIED = "; the change was not applied";

/** Whether an error says the message it names is gone; trying again cannot help then. */
export function isGoneMessageError(text: string): boolean {
  return GONE_MESSAGE_ERRORS.some((pattern) => pattern.test(text));
}

export function goneMessageText(mailboxName: string): string {
  return `This message is no longer in ${mailboxName}; it was moved or deleted elsewhere.`;
}

/**
 * What a retry of a failed change can do: nothing for one whose message is gone, nor
 * for one the daemon marks final (the folder does not allow the change, say) or says it
 * will never make; anything else (a refusal, a fault that may pass) may go through when
 * tried again.
 */
export type FailureRemedy = "gone" | "final" | "retry";

export function failureRemedy(lastError: string, finalFailure = false): FailureRemedy {
  if (isGoneMessageError(lastError)) return "gone";
  return finalFailure || lastError.includes(NOT_APPLIED) ? "final" : "retry";
}

// How the daemon joins the server's own words to its reason, when the server gave some.
const SERVER_ANSWER = "; the server answered ";

/**
 * A change the daemon will never make, in plain words: its kind, then the daemon's
 * reason without the chain of what it was doing, and the server's own words whole.
 */
export function finalFailureText(operation: PendingOperationView): string {
  const end = operation.lastError.indexOf(NOT_APPLIED);
  const reason = end >= 0 ? operation.lastError.slice(0, end) : operation.lastError;
  const answered = reason.indexOf(SERVER_ANSWER);
  const ours = answered >= 0 ? reason.slice(0, answered) : reason;
  const server = answered >= 0 ? reason.slice(answered) : "";
  const clause = ours.slice(ours.lastIndexOf(": ") + 1).trim() + server || "Unknown error";
  return `${operationKindLabel(operation.kind)} was not made and cannot be retried: ${clause}${clause.endsWith(".") ? "" : "."}`;
}

// The daemon's refusals of a Retry that no later Retry can turn. The change is no longer
// failed: another client retried it meanwhile, or it went through. Or the daemon will never
// queue it again (its mailbox was renumbered, the account now reads another login's mail),
// or holds it no more.
const NOT_FAILED_REFUSAL = /^Only failed operations can be retried; `[^`]*` is /;
const FOR_GOOD_REFUSALS = [/^Pending operation `[^`]*` cannot be retried: /, /^No pending operation `[^`]*`/];

/**
 * What a refused Retry leaves of a held failure: "not failed" when the change is no longer
 * a failure to hold (it is queued, running or made, and the poll tells which), "for good"
 * when no Retry can ever take it, "for now" when a later Retry may.
 */
export type RetryRefusal = "not failed" | "for good" | "for now";

export function retryRefusal(text: string): RetryRefusal {
  if (NOT_FAILED_REFUSAL.test(text)) return "not failed";
  return FOR_GOOD_REFUSALS.some((pattern) => pattern.test(text)) ? "for good" : "for now";
}

/**
 * A followed change the daemon gave up on. The window keeps each one until the user
 * retries it or, when no retry can mend it, dismisses it: a later failure must not push
 * an earlier one out of sight, or its change would be lost without a word.
 */
export interface FailedChange {
  operation: PendingOperationView;
  /** Whether a retry may help; one no retry can mend is only dismissed. */
  retryable: boolean;
  /** What the status line says of it. */
  text: string;
}

/** The held failures with those just found: one per operation, the newer report in place of an older one. */
export function withFailedChanges(held: readonly FailedChange[], found: readonly FailedChange[]): FailedChange[] {
  const ids = new Set(found.map((f) => f.operation.id));
  return [...held.filter((f) => !ids.has(f.operation.id)), ...found];
}

export function isOpen(operation: PendingOperationView): boolean {
  return operation.status === "queued" || operation.status === "running";
}

/** Adds an id to the followed list unless it is there already. */
export function followOperation(followed: readonly string[], id: string): string[] {
  return followed.includes(id) ? [...followed] : [...followed, id];
}

export interface PollOutcome {
  stillFollowed: string[];
  finished: number;
  /** Every followed operation found failed, in followed order. */
  failed: PendingOperationView[];
  /** The error of the last followed operation that waits to be retried, if any. */
  waitingError: string | null;
  /** What the last followed operation held behind another waits for, if any. */
  heldWords: string | null;
}

/**
 * One poll's verdict. An id the answer does not list is still followed: it
 * may only have dropped out of the daemon's newest operations, and counting it
 * as done would hide a later failure.
 */
export function evaluatePoll(followed: readonly string[], operations: readonly PendingOperationView[]): PollOutcome {
  const byId = new Map(operations.map((op) => [op.id, op]));
  const outcome: PollOutcome = { stillFollowed: [], finished: 0, failed: [], waitingError: null, heldWords: null };
  for (const id of followed) {
    const operation = byId.get(id);
    if (!operation || isOpen(operation)) {
      outcome.stillFollowed.push(id);
      if (operation && isWaiting(operation)) outcome.waitingError = operation.lastError;
      if (operation && heldWords(operation)) outcome.heldWords = heldWords(operation);
      continue;
    }
    outcome.finished += 1;
    if (operation.status === "failed") outcome.failed.push(operation);
  }
  return outcome;
}

/** The followed list after the initial load: earlier ids first, then the open ones found. */
export function initialFollowed(followed: readonly string[], operations: readonly PendingOperationView[]): string[] {
  let next = [...followed];
  for (const operation of operations) {
    if (isOpen(operation)) next = followOperation(next, operation.id);
  }
  return next;
}

export interface FlagChange {
  seen?: boolean;
  flagged?: boolean;
}

export function unseenDelta(message: MessageSummaryView, change: FlagChange): number {
  if (change.seen === true && !message.seen) return -1;
  if (change.seen === false && message.seen) return 1;
  return 0;
}

export function patchSummary(summary: MessageSummaryView, message: MessageSummaryView, change: FlagChange): MessageSummaryView {
  if (!sameMessage(summary, message)) return summary;
  const patched = { ...summary };
  if (change.seen !== undefined) patched.seen = change.seen;
  if (change.flagged !== undefined) patched.flagged = change.flagged;
  return patched;
}

/** Raises a mailbox's counts, never below 0; the same map when nothing changes. */
export function adjustMailboxCounts(map: MailboxMap, accountId: string, mailboxHash: string, totalChange: number, unseenChange: number): MailboxMap {
  const list = map[accountId];
  if (!list || (totalChange === 0 && unseenChange === 0)) return map;
  if (!list.some((m) => m.hash === mailboxHash)) return map;
  const next = list.map(
    (m): MailboxView =>
      m.hash === mailboxHash
        ? { ...m, total: Math.max(0, m.total + totalChange), unseen: Math.max(0, m.unseen + unseenChange) }
        : m,
  );
  return { ...map, [accountId]: next };
}

export interface FlagChangeTarget {
  threads: ThreadSummaryView[];
  threadMessages: Record<string, MessageSummaryView[]>;
  detail: MessageDetailView | null;
  mailboxes: MailboxMap;
}

/** The main window's data with a flag change applied before the daemon confirms it. */
export function applyFlagChange<T extends FlagChangeTarget>(state: T, message: MessageSummaryView, change: FlagChange): T {
  const delta = unseenDelta(message, change);
  const key = threadKey(message);
  const threads = state.threads.map((thread) =>
    threadKey(thread) === key
      ? {
          ...thread,
          latest: thread.latest ? patchSummary(thread.latest, message, change) : thread.latest,
          unreadCount: Math.max(0, thread.unreadCount + delta),
        }
      : thread,
  );
  const cached = state.threadMessages[key];
  const threadMessages = cached
    ? { ...state.threadMessages, [key]: cached.map((m) => patchSummary(m, message, change)) }
    : state.threadMessages;
  const detail =
    state.detail?.summary && sameMessage(state.detail.summary, message)
      ? { ...state.detail, summary: patchSummary(state.detail.summary, message, change) }
      : state.detail;
  const mailboxes = delta !== 0 ? adjustMailboxCounts(state.mailboxes, message.accountId, message.mailboxHash, 0, delta) : state.mailboxes;
  return { ...state, threads, threadMessages, detail, mailboxes };
}
