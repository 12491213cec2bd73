// Rules of the message views: the conversation's older messages, and the
// layout of a mail's plain-text body: paragraphs, bulleted lists made of
// lines that start with "- ", and short lines ending in a colon shown as
// headings of what follows.
import type { MessageDetailView, MessageSummaryView } from "../lib/records";
import { messageKey } from "../main-window/folders";

export type PlainTextBlock =
  | { kind: "list"; items: string[] }
  | { kind: "paragraph"; lines: string[]; emphasised: boolean };

const LIST_MARKER = "- ";
const EMPHASIS_LIMIT = 80;

function blockOf(text: string): PlainTextBlock {
  const lines = text.split("\n").map((line) => line.trimEnd());
  if (lines.every((line) => line.trimStart().startsWith(LIST_MARKER))) {
    return { kind: "list", items: lines.map((line) => line.trimStart().slice(LIST_MARKER.length)) };
  }
  return { kind: "paragraph", lines, emphasised: text.trim().endsWith(":") && text.length < EMPHASIS_LIMIT };
}

/**
 * The blocks of a plain-text body, or none when it is blank. Carriage-return
 * line ends count as line feeds, so a mail stored with CRLF lines still
 * splits into its paragraphs.
 */
export function plainTextBlocks(text: string): PlainTextBlock[] {
  if (!text.trim()) return [];
  return text
    .replace(/\r\n?/g, "\n")
    .split(/\n{2,}/)
    .filter((block) => block.trim() !== "")
    .map(blockOf);
}

function withoutWhiteSpace(text: string): string {
  return text.replace(/\s+/g, "");
}

/**
 * Whether a message has an HTML body of its own. For a mail without an HTML
 * part the daemon hands back its plain text as the HTML body, and that text
 * is the body text once more: the two then match when white space is set
 * aside (the daemon joins several text parts with or without a line break).
 * An HTML part differs from its text, which has lost the markup (one
 * without any markup is as well shown as plain text).
 */
export function hasHtmlBody(detail: Pick<MessageDetailView, "bodyText" | "bodyHtml">): boolean {
  if (!detail.bodyHtml.trim()) return false;
  return withoutWhiteSpace(detail.bodyHtml) !== withoutWhiteSpace(detail.bodyText);
}

/** The messages before the shown one, oldest first; none until the thread's list is loaded. */
export function olderMessages(threadMessages: readonly MessageSummaryView[], shown: MessageSummaryView): MessageSummaryView[] {
  const key = messageKey(shown);
  const list = threadMessages.length > 0 ? [...threadMessages] : [shown];
  // Array.prototype.sort is stable: equal timestamps keep the thread list's order.
  return list.sort((a, b) => a.timestamp - b.timestamp).filter((m) => messageKey(m) !== key);
}
