// The source document of the sealed frame an HTML mail is shown in. The mail's
// markup goes in unchanged; only the safety policy, a head with the dark base
// styles, and a wrapping of a body of bare text (so its line breaks survive)
// are inserted. Nothing is removed: the frame's sandbox and policy keep
// scripts, plug-ins, nested frames and forms from taking effect, and keep the
// mail from fetching anything unless the reader asked for its remote content.

/**
 * Performance marks of the work an HTML mail costs the page, each made once per
 * mail shown: its bodies read (does it have HTML of its own, does that refer to
 * the web), its frame document built, that document attached to once parsed,
 * and the buttons over its links laid out, again only when its links have moved.
 * The browser's performance timeline shows them beside the page's other work.
 */
export const MAIL_MARKS = {
  bodyRead: "wrenbox:mail-body-read",
  documentBuilt: "wrenbox:mail-document-built",
  documentAttached: "wrenbox:mail-document-attached",
  linksLaid: "wrenbox:mail-links-laid",
} as const;

/** The frame's one sandbox token: the page may read the document, the mail may run nothing. */
export const FRAME_SANDBOX = "allow-same-origin";

// What no mail may do, whatever the reader chose: fetch anything not named below, run
// scripts or plug-ins, nest frames, submit forms.
const ALWAYS_OFF = "default-src 'none'; script-src 'none'; object-src 'none'; frame-src 'none'; form-action 'none'";

/**
 * By default the mail reaches no address at all: a request for an image, a
 * style sheet or a font tells the sender that the mail was read, when and
 * from where. Only inline styles and images and fonts carried in the mail
 * itself show. Media, frames, plug-ins, scripts and form submissions stay off.
 */
export const FRAME_CONTENT_SECURITY_POLICY = `${ALWAYS_OFF}; img-src data: cid:; style-src 'unsafe-inline'; font-src data:`;

/** The reader asked for this mail's remote content: its web images, style sheets and fonts load, nothing else does. */
export const FRAME_REMOTE_CONTENT_POLICY = `${ALWAYS_OFF}; img-src data: cid: http: https:; style-src 'unsafe-inline' http: https:; font-src data: http: https:`;

/**
 * An inline document takes the page's address as its base: a link within the
 * mail ("#section") or a relative one, followed inside the frame, would load
 * the page itself into it. With its own address as base, such a link stays in
 * the mail. (A mail with its remote content has an address of its own.)
 */
export const INLINE_BASE = '<base href="about:srcdoc">';

/** The policy element of a frame document, with or without the mail's remote content. */
export function framePolicyMeta(remoteContent = false): string {
  const policy = remoteContent ? FRAME_REMOTE_CONTENT_POLICY : FRAME_CONTENT_SECURITY_POLICY;
  return `<meta http-equiv="Content-Security-Policy" content="${policy}">`;
}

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
  `<style>\n${FRAME_STYLE}\n</style>`,
].join("\n");

// A web address in angle brackets ("<https://host/path>") is text, not a tag
// whose name happens to end in a colon.
const TAG = /<\/?(?![a-z][a-z0-9+.-]*:\/\/)[a-z][a-z0-9:-]*(?=[\s/>])[^<>]*>/i;
const HEAD_START = /<head(?=[\s>])[^>]*>/i;
const HTML_START = /<html(?=[\s>])[^>]*>/i;
const BODY_ELEMENT = /(<body(?=[\s>])[^>]*>)([\s\S]*?)(<\/body>)/i;
// What may stand before a document's first element without being one: white
// space, comments, processing instructions and the doctype.
const PROLOGUE = /^(?:\s+|<!--[\s\S]*?-->|<\?[^>]*>|<!doctype(?=[\s>])[^>]*>)*/i;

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

/**
 * The policy goes before the document's first element, whatever the mail
 * holds. A policy only takes effect from where it stands, and only inside the
 * head: after an element of the mail (an image before its head tag, a stray
 * body tag) it would come too late or be dropped. Standing first, the parser
 * puts it into the head it opens, and the mail's own html and head tags merge
 * into those. The doctype stays first, so the mail keeps its rendering mode.
 */
function placePolicyFirst(document: string, remoteContent: boolean): string {
  const prologue = PROLOGUE.exec(document)![0];
  const base = remoteContent ? "" : INLINE_BASE;
  return prologue + framePolicyMeta(remoteContent) + base + document.slice(prologue.length);
}

function withHeadText(trimmed: string): string {
  const head = HEAD_START.exec(trimmed);
  if (head) return wrapPlainBody(insertAfter(trimmed, head, FRAME_HEAD_TEXT));
  const root = HTML_START.exec(trimmed);
  if (root) return wrapPlainBody(insertAfter(trimmed, root, `<head>${FRAME_HEAD_TEXT}</head>`));
  const content = containsTag(trimmed) ? trimmed : plainTextWrapping(trimmed);
  return ["<!doctype html>", "<html>", "<head>", FRAME_HEAD_TEXT, "</head>", "<body>", content, "</body>", "</html>"].join("\n");
}

/** The frame's source document for a mail's HTML body; `remoteContent` lets its web images, styles and fonts load. */
export function buildFrameDocument(html: string, remoteContent = false): string {
  return placePolicyFirst(withHeadText(html.trim()), remoteContent);
}

// A tag other than a link's that names a web address (or an address without
// a scheme, which takes the scheme of wherever the mail claims to be from),
// or a style sheet that fetches one.
const REMOTE_IN_TAG = /<(?!(?:a|area)[\s>])[a-z][^<>]*?(?:https?:)?\/\/[^<>]*>/i;
const REMOTE_IN_STYLE = /(?:url\(\s*["']?|@import\s+["'])\s*(?:https?:)?\/\//i;

/** Whether a mail's HTML refers to anything on the web that would load with its remote content. */
export function hasRemoteContent(html: string): boolean {
  return REMOTE_IN_TAG.test(html) || REMOTE_IN_STYLE.test(html);
}
