// A failed daemon call in the words a user can read. The desktop's bridge hands the page
// every failed call in the RPC status's display form ("status: Internal, message: \"…\",
// details: […], metadata: {…}"), which holds the daemon's own text inside a quoted,
// escaped message between a code name and bytes no reader needs.

// The whole display form; the message is a quoted text in which \ escapes one character.
const STATUS_FORM = /^status: (\w+), message: "((?:[^"\\]|\\.)*)", details: \[[^\]]*\], metadata: \{.*\}$/s;

// The daemon answers "try again later" (a mail server out of reach, a store another writer
// holds) with the same code the RPC library gives a call that reached no daemon, so the
// library's own words tell the two apart: these begin its texts when the connection to the
// daemon could not be made or broke during the call.
const NO_DAEMON = "Unavailable";
const NO_DAEMON_WORDS = [
  /^failed to connect to all addresses/,
  /^Socket closed/,
  /^Transport closed/,
  /^GOAWAY received/,
  /^Endpoint read failed/,
  /^Cancelling all calls/,
  /^keepalive watchdog timeout/,
  /^(?:recvmsg|sendmsg):/,
];
export const NO_DAEMON_TEXT = "The WrenBox daemon does not answer.";
// A call the daemon took but did not answer within the desktop's deadline for its kind.
const LATE_DAEMON = "DeadlineExceeded";
export const LATE_DAEMON_TEXT = "The WrenBox daemon did not answer in time.";

/**
 * A text as a sentence: its first letter a capital, and a full stop at its end unless it
 * ends with one already (or with ! ? or an ellipsis). Texts are the daemon's and the
 * program's own words, which often come as a clause ("mailbox `x` not found").
 */
export function asSentence(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return trimmed;
  const first = trimmed[0];
  const capital = first.toLocaleUpperCase() + trimmed.slice(1);
  return /[.!?…]$/.test(capital) ? capital : `${capital}.`;
}

// The bridge's escapes a reader can do without: quotes and backslashes as themselves, the
// line breaks and tabs as a blank. Escapes of invisible characters stay as written, so
// nothing the bridge showed becomes unseen.
function unescaped(message: string): string {
  return message.replace(/\\(["\\nrt])/g, (_escape, c: string) => (c === '"' || c === "\\" ? c : " "));
}

/** The code name and the unescaped message of a text in the bridge's display form; null for any other text. */
function bridgeStatus(text: string): { code: string; message: string } | null {
  const status = STATUS_FORM.exec(text);
  return status ? { code: status[1], message: unescaped(status[2]) } : null;
}

/**
 * The daemon's own words of a failure in the bridge's status form, or, when no daemon
 * answered (or none in time), that it does not; any other text, and a status without
 * words, as given.
 */
export function plainFailureText(text: string): string {
  const status = bridgeStatus(text);
  if (!status) return text;
  if (status.code === NO_DAEMON && NO_DAEMON_WORDS.some((words) => words.test(status.message))) return NO_DAEMON_TEXT;
  if (status.code === LATE_DAEMON) return LATE_DAEMON_TEXT;
  return status.message === "" ? text : status.message;
}
