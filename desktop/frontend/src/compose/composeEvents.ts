// What a compose window tells the main window after a send.

export interface ComposeSentPayload {
  outboxId: string;
  attempted: number;
  sent: number;
  failed: number;
}

/** The main window's notice for a `wrenbox-compose-sent` event. */
export function composeSentNotice(payload: ComposeSentPayload): string {
  const { outboxId, attempted, sent, failed } = payload;
  if (failed > 0 && sent === 0) return `Queued ${outboxId}; send failed and will retry.`;
  if (failed > 0) return `Queued ${outboxId}; ${sent} sent, ${failed} failed and will retry.`;
  if (sent > 0) return `Sent ${outboxId}.`;
  if (attempted > 0) return `Queued ${outboxId}; no messages were sent.`;
  return `Queued ${outboxId}.`;
}
