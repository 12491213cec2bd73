// What a compose window tells the main window after a send.
import { OUTBOX_FAILED_LABEL, outboxMessageNotice } from "../lib/outboxStatus";
import { plainFailureText } from "../lib/plainFailure";
import type { RefusedRecipientsView, SendResultView } from "../lib/records";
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
  /** The messages of that flush that did not reach every recipient; absent from older senders. */
  refused?: RefusedRecipientsView[];
}

export function composeSentPayload(result: SendResultView): ComposeSentPayload {
  return {
    outboxId: result.outboxId,
    attempted: result.flush?.attempted ?? 0,
    sent: result.flush?.sent ?? 0,
    failed: result.flush?.failed ?? 0,
    flushError: result.flushError ?? null,
    refused: result.flush?.refused ?? [],
  };
}

function refusalsText(entry: RefusedRecipientsView): string {
  return entry.refusals.join("; ");
}

/**
 * The main window's notice for a `wrenbox-compose-sent` event. A message that
 * reached only some of its recipients counts as sent, so the notice never says
 * plain "Sent" of it: it names the recipients refused and the server's reasons.
 */
export function composeSentNotice(payload: ComposeSentPayload): string {
  const refused = payload.refused ?? [];
  const own = refused.find((entry) => entry.outboxId === payload.outboxId);
  const ownSentAlone = own !== undefined && !payload.flushError && payload.failed === 0;
  const head = ownSentAlone
    ? `Sent ${payload.outboxId}, but not to every recipient: ${refusalsText(own)}.`
    : countsNotice(payload);
  const others = refused
    .filter((entry) => !(ownSentAlone && entry === own))
    .map((entry) => `Not delivered to every recipient of ${entry.outboxId}: ${refusalsText(entry)}.`);
  return [head, ...others].join(" ");
}

function countsNotice(payload: ComposeSentPayload): string {
  const { outboxId, attempted, sent, failed, flushError } = payload;
  if (flushError) return `Queued ${outboxId}; sending ${OUTBOX_FAILED_LABEL}: ${plainFailureText(flushError)}`;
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
