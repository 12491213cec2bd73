// Preparing a reply or a forward of the selected message: subjects, the
// attribution line, quoting, recipients and the threading fields.
import type { MessageDetailView, MessageSummaryView } from "../lib/records";
import type { ComposeDraft } from "./composeDraft";
import { quoteDisplayName } from "./recipients";

const FORWARD_SEPARATOR = "---------- Forwarded message ----------";

export function replySubject(subject: string): string {
  const trimmed = subject.trim();
  if (/^re:/i.test(trimmed)) return trimmed;
  return `Re: ${trimmed || "(no subject)"}`;
}

export function forwardSubject(subject: string): string {
  const trimmed = subject.trim();
  if (/^fwd?:/i.test(trimmed)) return trimmed;
  return `Fwd: ${trimmed || "(no subject)"}`;
}

/** A moment in the user's locale, medium date and short time. */
export function formatQuoteDate(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

export function attributionLine(summary: Pick<MessageSummaryView, "from" | "timestamp">): string {
  const name = summary.from.trim() || "sender";
  return summary.timestamp !== 0 ? `On ${formatQuoteDate(summary.timestamp)}, ${name} wrote:` : `On ${name} wrote:`;
}

/** The text with "> " before every line; an empty line gets a bare ">". */
export function quoteText(text: string): string {
  const normalised = text.replace(/\r\n/g, "\n").replace(/\r/g, "\n").trimEnd();
  if (!normalised.trim()) return "> ";
  return normalised
    .split("\n")
    .map((line) => (line === "" ? ">" : `> ${line}`))
    .join("\n");
}

/** Whether a draft is built from the message's HTML and that came by its first part only. */
export function needsWholeBody(detail: Pick<MessageDetailView, "bodyText" | "bodyHtmlClipped">): boolean {
  return Boolean(detail.bodyHtmlClipped) && !detail.bodyText.trim();
}

/** The detail's plain text, else the text of its HTML body. */
export function plainBodyText(detail: Pick<MessageDetailView, "bodyText" | "bodyHtml">): string {
  if (detail.bodyText.trim()) return detail.bodyText;
  const html = detail.bodyHtml.trim();
  if (!html) return "";
  if (typeof DOMParser === "undefined") return html.replace(/<[^>]*>/g, " ");
  return new DOMParser().parseFromString(html, "text/html").body?.textContent ?? "";
}

/** The thread's references and the message's own id: blanks dropped, each id once. */
export function replyReferences(summary: Pick<MessageSummaryView, "references" | "messageId">): string[] {
  const ids: string[] = [];
  for (const id of [...summary.references, summary.messageId]) {
    if (id.trim() && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

/** A header value in any of the shapes the headers text may hold: text, list or object. */
export function headerValueText(value: unknown): string | null {
  if (typeof value === "string") return value;
  if (Array.isArray(value)) {
    return value
      .map(headerValueText)
      .filter((text): text is string => !!text)
      .join(", ");
  }
  if (value !== null && typeof value === "object") {
    const record = value as Record<string, unknown>;
    for (const key of ["value", "body", "text"]) {
      const text = headerValueText(record[key]);
      if (text) return text;
    }
  }
  return null;
}

interface Search {
  /** True once a header of a wanted name was met; the search then stops there. */
  found: boolean;
  value: string | null;
}

const NOT_FOUND: Search = { found: false, value: null };

function searchHeaders(value: unknown, wanted: (name: unknown) => boolean): Search {
  if (Array.isArray(value)) {
    if (value.length >= 2 && wanted(value[0])) return { found: true, value: headerValueText(value[1]) };
    for (const element of value) {
      const result = searchHeaders(element, wanted);
      if (result.found) return result;
    }
    return NOT_FOUND;
  }
  if (value === null || typeof value !== "object") return NOT_FOUND;
  const record = value as Record<string, unknown>;
  if (wanted(record.name)) return { found: true, value: headerValueText(record.value) };
  const key = Object.keys(record).find(wanted);
  if (key !== undefined) return { found: true, value: headerValueText(record[key]) };
  for (const member of Object.values(record)) {
    const result = searchHeaders(member, wanted);
    if (result.found) return result;
  }
  return NOT_FOUND;
}

/**
 * The value of the first header with one of the names (letter case ignored)
 * in a headers JSON text, searched depth first. A header that is present but
 * empty gives the empty text, which is not the same as no header at all.
 */
export function findHeaderValue(json: string, names: readonly string[]): string | null {
  if (!json.trim()) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(json);
  } catch {
    return null;
  }
  const lowered = names.map((name) => name.toLowerCase());
  return searchHeaders(parsed, (name) => typeof name === "string" && lowered.includes(name.toLowerCase())).value;
}

type DraftSource = Pick<MessageDetailView, "summary" | "bodyText" | "bodyHtml" | "headersJson">;

function summaryOf(detail: DraftSource, selected: MessageSummaryView): MessageSummaryView {
  return detail.summary ?? selected;
}

export function buildReplyDraft(detail: DraftSource, selected: MessageSummaryView): ComposeDraft {
  const summary = summaryOf(detail, selected);
  const replyTo = findHeaderValue(detail.headersJson, ["reply-to"]);
  const recipient = (replyTo ?? quoteDisplayName(summary.from)).trim();
  return {
    accountId: summary.accountId,
    to: recipient ? [recipient] : [],
    subject: replySubject(summary.subject),
    body: `\n\n${attributionLine(summary)}\n${quoteText(plainBodyText(detail))}`,
    title: "Reply",
    inReplyTo: summary.messageId || null,
    references: replyReferences(summary),
  };
}

export function buildForwardDraft(detail: DraftSource, selected: MessageSummaryView): ComposeDraft {
  const summary = summaryOf(detail, selected);
  const lines = [FORWARD_SEPARATOR];
  if (summary.from) lines.push(`From: ${summary.from}`);
  if (summary.timestamp !== 0) lines.push(`Date: ${formatQuoteDate(summary.timestamp)}`);
  if (summary.subject) lines.push(`Subject: ${summary.subject}`);
  if (summary.to) lines.push(`To: ${summary.to}`);
  return {
    accountId: summary.accountId,
    to: [],
    subject: forwardSubject(summary.subject),
    body: `\n\n${lines.join("\n")}\n\n${plainBodyText(detail).trimEnd()}`,
    title: "Forward",
    inReplyTo: null,
    references: [],
  };
}
