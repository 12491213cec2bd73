import type { OutboxEntryView } from "./records";

// The words for an outgoing message's state, the same in the Outbox and in the
// notices after a send. The daemon keeps a message whose sending failed and
// tries it again at every flush (its periodic one included) until it is sent
// or the user removes it: "failed" alone would say it was given up.
export const OUTBOX_FAILED_LABEL = "failed, will retry";

// "sending": the daemon is handing the message to the server, which may take
// minutes to answer (it may be scanning the message); until it does, the
// message is neither sent nor failed.
const LABELS: Record<string, string> = {
  queued: "waiting to send",
  sending: "sending, waiting for the server",
  failed: OUTBOX_FAILED_LABEL,
  sent: "sent",
};

export function outboxStatusLabel(status: string): string {
  return LABELS[status] ?? status;
}

/**
 * The main window's notice about one outgoing message in the given outbox state, and with
 * the daemon's last words on it, when known: a message that waits for its own sender is
 * not said to be retried.
 */
export function outboxMessageNotice(outboxId: string, status: string, lastError = ""): string {
  if (status === "sent") return `Sent ${outboxId}.`;
  if (awaitedSender({ status, lastError })) return `Queued ${outboxId}; ${OUTBOX_OWN_SENDER_LABEL}.`;
  if (status === "failed") return `Queued ${outboxId}; ${OUTBOX_FAILED_LABEL}.`;
  return `Queued ${outboxId}.`;
}

export const OUTBOX_OWN_SENDER_LABEL = "waits for its own sender";

// The daemon's words for a message it did not send because its account now sends as
// another sender (its id given to another login or address): a message goes only as the
// sender it was written under. Both senders are named, the one it waits for last.
const OTHER_SENDER = /^Account `([^`]+)` now sends mail from (.+) in place of (.+); the message was not sent$/;

/** Whom a message waits for, read from the daemon's refusal to send it as another sender. */
export interface AwaitedSender {
  accountId: string;
  /** The sender the account sends as now, which the message will not go out as. */
  now: string;
  /** The sender it was written under, and goes out as once its account sends so again. */
  written: string;
}

/**
 * The sender an unsent message waits for, or null when it waits for nothing the user must
 * mend. Such a message reads failed, yet no Retry can send it: each flush refuses it again
 * until the account sends as its own sender (its settings put back), or the user removes it.
 */
export function awaitedSender(entry: Pick<OutboxEntryView, "status" | "lastError">): AwaitedSender | null {
  if (entry.status !== "failed") return null;
  const found = OTHER_SENDER.exec(entry.lastError);
  return found ? { accountId: found[1], now: found[2], written: found[3] } : null;
}

/** The state's words on an Outbox row: a message that waits for its own sender says so, not that it will be retried. */
export function outboxEntryLabel(entry: Pick<OutboxEntryView, "status" | "lastError">): string {
  return awaitedSender(entry) ? OUTBOX_OWN_SENDER_LABEL : outboxStatusLabel(entry.status);
}

/** What would send a message that waits for its own sender, or drop it; null for any other row. */
export function outboxRemedyText(entry: Pick<OutboxEntryView, "status" | "lastError">): string | null {
  const sender = awaitedSender(entry);
  if (!sender) return null;
  return `It goes only from ${sender.written}, as it was written: it is sent once account \`${sender.accountId}\` sends from there again (put its settings back), or Remove drops it.`;
}

/** Whether a Retry (a flush of its account) may send the row: a failed one, unless it waits for its own sender. */
export function outboxRetryHelps(entry: Pick<OutboxEntryView, "status" | "lastError">): boolean {
  return entry.status === "failed" && awaitedSender(entry) === null;
}

/** Whether the row may still be taken out of the outbox: it is neither being sent nor sent. */
export function outboxRemovable(entry: Pick<OutboxEntryView, "status">): boolean {
  return entry.status === "failed";
}
