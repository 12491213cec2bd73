// A long HTML mail is shown by its first part. WebKit parses and lays out a mail's document
// on the page's own thread, in one go: a mail of megabytes keeps the whole window from
// answering input for seconds. Its first part lays out at once; the whole is shown when the
// reader asks for it, as web mail clients do past about 100 KB. The first part is shorter than
// theirs: 64 KiB of tables lays out within the tenth of a second a click may wait on a busy
// machine, where 100 KiB took up to twice that. The desktop's bridge already
// hands the page a long mail by its first part, cut by the same rule (bodyHtmlClipped), so the
// page neither receives nor parses megabytes it does not show; the whole is fetched on request.

/** How much of a mail's HTML the frame is given until the reader asks for the whole. */
export const FIRST_PART_LENGTH = 64 * 1024;

/** Whether a mail's HTML is too long to be given to its frame at once. */
export function isLongMail(html: string): boolean {
  return html.length > FIRST_PART_LENGTH;
}

/**
 * The first part of a long mail's HTML: its text up to the last tag that starts within the
 * first FIRST_PART_LENGTH characters, so no tag is cut in two; the parser closes whatever
 * elements are still open. A mail within the length is given whole.
 */
export function firstPartOf(html: string): string {
  if (!isLongMail(html)) return html;
  const tagStart = html.lastIndexOf("<", FIRST_PART_LENGTH);
  let end = tagStart > 0 ? tagStart : FIRST_PART_LENGTH;
  // Never between the two halves of a character outside the Basic Multilingual Plane.
  const code = html.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return html.slice(0, end);
}
