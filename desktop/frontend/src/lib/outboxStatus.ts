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

/** The main window's notice about one outgoing message in the given outbox state. */
export function outboxMessageNotice(outboxId: string, status: string): string {
  if (status === "sent") return `Sent ${outboxId}.`;
  if (status === "failed") return `Queued ${outboxId}; ${OUTBOX_FAILED_LABEL}.`;
  return `Queued ${outboxId}.`;
}
