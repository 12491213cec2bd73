// The words for an outgoing message's state, the same in the Outbox and in the
// notices after a send. The daemon keeps a message whose sending failed and
// tries it again at every flush (its periodic one included) until it is sent
// or the user removes it: "failed" alone would say it was given up.
export const OUTBOX_FAILED_LABEL = "failed, will retry";

const LABELS: Record<string, string> = {
  queued: "waiting to send",
  failed: OUTBOX_FAILED_LABEL,
  sent: "sent",
};

export function outboxStatusLabel(status: string): string {
  return LABELS[status] ?? status;
}
