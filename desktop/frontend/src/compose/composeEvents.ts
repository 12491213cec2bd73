// What a compose window tells the main window after a send.
import { OUTBOX_FAILED_LABEL, outboxMessageNotice } from "../lib/outboxStatus";
import type { SendResultView } from "../lib/records";
import { emitTo, isInsideShell } from "../lib/shell";

export const COMPOSE_SENT_EVENT = "wrenbox-compose-sent";
export const MAIN_WINDOW_LABEL = "main";

export interface ComposeSentPayload {
  outboxId: string;
  attempted: number;
  sent: number;
  failed: number;
  /** Set when the message was queued but the flush after it failed; absent from older senders. */
  flushError?: string | null;
}

export function composeSentPayload(result: SendResultView): ComposeSentPayload {
  return {
    outboxId: result.outboxId,
    attempted: result.flush?.attempted ?? 0,
    sent: result.flush?.sent ?? 0,
    failed: result.flush?.failed ?? 0,
    flushError: result.flushError ?? null,
  };
}

/** The main window's notice for a `wrenbox-compose-sent` event. */
export function composeSentNotice(payload: ComposeSentPayload): string {
  const { outboxId, attempted, sent, failed, flushError } = payload;
  if (flushError) return `Queued ${outboxId}; sending ${OUTBOX_FAILED_LABEL}: ${flushError}`;
  if (failed > 0 && sent === 0) return outboxMessageNotice(outboxId, "failed");
  if (failed > 0) return `Queued ${outboxId}; ${sent} sent, ${failed} ${OUTBOX_FAILED_LABEL}.`;
  if (sent > 0) return outboxMessageNotice(outboxId, "sent");
  if (attempted > 0) return `Queued ${outboxId}; no messages were sent.`;
  return outboxMessageNotice(outboxId, "queued");
}

/**
 * The outbox state a `wrenbox-compose-sent` notice reports of its message, or
 * null when the counts do not say (a flush of several messages with mixed
 * outcomes, or one that sent nothing without a failure).
 */
export function composeSentStatus(payload: ComposeSentPayload): string | null {
  const { attempted, sent, failed, flushError } = payload;
  if (flushError || (failed > 0 && sent === 0)) return "failed";
  if (failed > 0) return null;
  if (sent > 0) return "sent";
  return attempted > 0 ? null : "queued";
}

/** Tells the main window of a queued message; only inside the desktop shell. */
export async function notifyComposeSent(result: SendResultView): Promise<void> {
  if (!isInsideShell()) return;
  await emitTo(MAIN_WINDOW_LABEL, COMPOSE_SENT_EVENT, composeSentPayload(result));
}
