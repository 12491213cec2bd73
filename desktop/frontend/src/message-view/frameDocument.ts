// The source document of the sealed frame an HTML mail is shown in. The mail's
// markup goes in unchanged; only a head with the safety policy and the dark
// base styles is inserted, and a body of bare text is wrapped so its line
// breaks survive. Nothing is removed: the frame's sandbox and policy keep
// scripts, plug-ins, nested frames and forms from taking effect.

/** The frame's one sandbox token: the page may read the document, the mail may run nothing. */
export const FRAME_SANDBOX = "allow-same-origin";

export const FRAME_CONTENT_SECURITY_POLICY = "script-src 'none'; object-src 'none'; frame-src 'none'; form-action 'none'";

const FRAME_STYLE = [
  ":root { color-scheme: dark; }",
  "html, body { margin: 0; min-width: 0; overflow: hidden; background: transparent; }",
  'body { color: rgba(250, 245, 255, 0.9); font-family: Inter, ui-sans-serif, system-ui, BlinkMacSystemFont, "Segoe UI", sans-serif; font-size: 16px; line-height: 1.75; letter-spacing: 0; overflow-wrap: anywhere; }',
  ".wrenbox-plainish-text { background: transparent; color: inherit; font: inherit; margin: 0; padding: 0; white-space: pre-wrap; }",
  "h1, h2, h3, h4, h5, h6 { color: rgb(250, 245, 255); line-height: 1.25; margin: 0 0 0.75em; }",
  "p { margin: 0 0 1.25em; }",
  "p:last-child { margin-bottom: 0; }",
  "a { color: rgb(103, 232, 249); }",
  "blockquote { border-left: 2px solid rgba(221, 214, 254, 0.3); color: rgba(237, 233, 254, 0.78); margin: 1em 0; padding-left: 1em; }",
  "ul, ol { margin: 0 0 1.25em; padding-left: 1.5em; }",
  'pre, code { background: rgba(139, 92, 246, 0.12); border-radius: 4px; color: rgb(237, 233, 254); font-family: ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", monospace; }',
  "pre { overflow-x: auto; padding: 0.85em 1em; }",
  "code { padding: 0.1em 0.25em; }",
  "img, video { max-width: 100%; height: auto; }",
  "table { max-width: 100%; }",
].join("\n");

/** What goes into the head of every frame document, before the mail's own head content. */
export const FRAME_HEAD_TEXT = [
  '<meta charset="utf-8">',
  '<meta name="viewport" content="width=device-width, initial-scale=1">',
  `<meta http-equiv="Content-Security-Policy" content="${FRAME_CONTENT_SECURITY_POLICY}">`,
  `<style>\n${FRAME_STYLE}\n</style>`,
].join("\n");

// A web address in angle brackets ("<https://host/path>") is text, not a tag
// whose name happens to end in a colon.
const TAG = /<\/?(?![a-z][a-z0-9+.-]*:\/\/)[a-z][a-z0-9:-]*(?=[\s/>])[^<>]*>/i;
const HEAD_START = /<head(?=[\s>])[^>]*>/i;
const HTML_START = /<html(?=[\s>])[^>]*>/i;
const BODY_ELEMENT = /(<body(?=[\s>])[^>]*>)([\s\S]*?)(<\/body>)/i;

/** Whether a text holds at least one tag; a text without any is plain text. */
export function containsTag(text: string): boolean {
  return TAG.test(text);
}

/**
 * Plain text in a pre element. Every "&" and "<" is escaped so the text shows
 * exactly as written, "&lt;" included; `htmlText` marks text that already is
 * HTML (the body of a mail's own document), whose entities are the mail's
 * encoding and stay as they are.
 */
export function plainTextWrapping(text: string, htmlText = false): string {
  const escaped = htmlText ? text.replace(/</g, "&lt;") : text.replace(/&/g, "&amp;").replace(/</g, "&lt;");
  return `<pre class="wrenbox-plainish-text">${escaped}</pre>`;
}

function insertAfter(text: string, match: RegExpExecArray, insertion: string): string {
  const end = match.index + match[0].length;
  return text.slice(0, end) + insertion + text.slice(end);
}

/** A body that holds only text gets that text wrapped; any other document stays as it is. */
function wrapPlainBody(document: string): string {
  const match = BODY_ELEMENT.exec(document);
  if (!match) return document;
  const [whole, open, content, close] = match;
  const trimmed = content.trim();
  if (containsTag(trimmed)) return document;
  const start = match.index;
  return document.slice(0, start) + open + plainTextWrapping(trimmed, true) + close + document.slice(start + whole.length);
}

/** The frame's source document for a mail's HTML body. */
export function buildFrameDocument(html: string): string {
  const trimmed = html.trim();
  const head = HEAD_START.exec(trimmed);
  if (head) return wrapPlainBody(insertAfter(trimmed, head, FRAME_HEAD_TEXT));
  const root = HTML_START.exec(trimmed);
  if (root) return wrapPlainBody(insertAfter(trimmed, root, `<head>${FRAME_HEAD_TEXT}</head>`));
  const content = containsTag(trimmed) ? trimmed : plainTextWrapping(trimmed);
  return ["<!doctype html>", "<html>", "<head>", FRAME_HEAD_TEXT, "</head>", "<body>", content, "</body>", "</html>"].join("\n");
}
