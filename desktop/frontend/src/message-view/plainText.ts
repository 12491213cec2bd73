// The layout of a mail's plain-text body: paragraphs, bulleted lists made of
// lines that start with "- ", and short lines ending in a colon shown as
// headings of what follows.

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
