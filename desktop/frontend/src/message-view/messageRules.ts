// Rules of the message views: the conversation's older messages, and the
// layout of a mail's plain-text body: paragraphs, bulleted lists made of
// lines that start with "- ", and short lines ending in a colon shown as
// headings of what follows.
import type { MessageDetailView, MessageSummaryView } from "../lib/records";
import { messageKey } from "../main-window/folders";
import { MAIL_MARKS, hasRemoteContent } from "./frameDocument";
import { firstPartOf } from "./longMail";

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

// What JavaScript's "\s" matches: ASCII white space, the no-break and other Unicode
// spaces, the line and paragraph separators and the byte-order mark.
function isWhiteSpace(code: number): boolean {
  if (code <= 32) return code === 32 || (code >= 9 && code <= 13);
  if (code < 0xa0) return false;
  return (
    code === 0xa0 || code === 0x1680 || (code >= 0x2000 && code <= 0x200a) || code === 0x2028 || code === 0x2029 ||
    code === 0x202f || code === 0x205f || code === 0x3000 || code === 0xfeff
  );
}

/**
 * Whether two texts are the same once their white space is set aside. It reads
 * both only up to their first difference and copies neither: an HTML part
 * differs from its text at once, and a mail's HTML may be megabytes long.
 */
function sameWithoutWhiteSpace(a: string, b: string, aIsClipped = false): boolean {
  let i = 0;
  let j = 0;
  for (;;) {
    while (i < a.length && isWhiteSpace(a.charCodeAt(i))) i += 1;
    while (j < b.length && isWhiteSpace(b.charCodeAt(j))) j += 1;
    if (i === a.length && aIsClipped) return true;
    if (i === a.length || j === b.length) return i === a.length && j === b.length;
    if (a.charCodeAt(i) !== b.charCodeAt(j)) return false;
    i += 1;
    j += 1;
  }
}

/**
 * Whether a message has an HTML body of its own. For a mail without an HTML
 * part the daemon hands back its plain text as the HTML body, and that text
 * is the body text once more: the two then match when white space is set
 * aside (the daemon joins several text parts with or without a line break).
 * An HTML part differs from its text, which has lost the markup (one
 * without any markup is as well shown as plain text). A body that came by its
 * first part is the text's when it is how the text begins.
 */
export function hasHtmlBody(detail: Pick<MessageDetailView, "bodyText" | "bodyHtml" | "bodyHtmlClipped">): boolean {
  if (!detail.bodyHtml.trim()) return false;
  return !sameWithoutWhiteSpace(detail.bodyHtml, detail.bodyText, detail.bodyHtmlClipped);
}

/** What of a mail's HTML its frame is given, and whether that refers to the web. */
export interface ShownHtml {
  html: string;
  remoteContent: boolean;
  /** Part of the mail is held back until the reader asks for the whole. */
  clipped: boolean;
}

/**
 * What the frame shows of an HTML body, read once for each message and choice: a long
 * mail's first part unless the reader asked for the whole. A body that came clipped is
 * its first part until the whole comes. Only what is shown is looked at for remote
 * content, so the offer to load it speaks of what the reader sees.
 */
export function shownHtml(bodyHtml: string, whole: boolean, bodyHtmlClipped = false): ShownHtml {
  performance.mark(MAIL_MARKS.bodyRead);
  const html = whole ? bodyHtml : firstPartOf(bodyHtml);
  return { html, remoteContent: hasRemoteContent(html), clipped: bodyHtmlClipped || html.length < bodyHtml.length };
}

/** The messages before the shown one, oldest first; none until the thread's list is loaded. */
export function olderMessages(threadMessages: readonly MessageSummaryView[], shown: MessageSummaryView): MessageSummaryView[] {
  const key = messageKey(shown);
  const list = threadMessages.length > 0 ? [...threadMessages] : [shown];
  // Array.prototype.sort is stable: equal timestamps keep the thread list's order.
  return list.sort((a, b) => a.timestamp - b.timestamp).filter((m) => messageKey(m) !== key);
}
