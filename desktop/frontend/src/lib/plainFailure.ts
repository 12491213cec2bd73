// A failed daemon call in the words a user can read. The desktop's bridge hands the page
// every failed call in the RPC status's display form ("status: Internal, message: \"…\",
// details: […], metadata: {…}"), which holds the daemon's own text inside a quoted,
// escaped message between a code name and bytes no reader needs.

// The whole display form; the message is a quoted text in which \ escapes one character.
const STATUS_FORM = /^status: (\w+), message: "((?:[^"\\]|\\.)*)", details: \[[^\]]*\], metadata: \{.*\}$/s;

// No daemon answers behind this code: the call never reached one.
const NO_DAEMON = "Unavailable";
const NO_DAEMON_TEXT = "the WrenBox daemon does not answer";

// The bridge's escapes a reader can do without: quotes and backslashes as themselves, the
// line breaks and tabs as a blank. Escapes of invisible characters stay as written, so
// nothing the bridge showed becomes unseen.
function unescaped(message: string): string {
  return message.replace(/\\(["\\nrt])/g, (_escape, c: string) => (c === '"' || c === "\\" ? c : " "));
}

/**
 * The daemon's own words of a failure in the bridge's status form, or, when no daemon
 * answered, that it does not; any other text, and a status without words, as given.
 */
export function plainFailureText(text: string): string {
  const status = STATUS_FORM.exec(text);
  if (!status) return text;
  const [, code, message] = status;
  if (code === NO_DAEMON) return NO_DAEMON_TEXT;
  return message === "" ? text : unescaped(message);
}
